/*
 * Decides whether an address belongs to the service: the build's service domain and its subdomains
 * over https, or the run's own server origin with the same scheme and host:port. trustedPage adds
 * a log line for refused pages outside the domain.
 */
#include "webhost/trust.h"

#include "base/loglimit.h"
#include "build_config.h"
#include "net/url.h"

namespace talvorn {

namespace {

bool serviceHost(const std::string& host) {
  const std::string domain = toLower(build::serviceDomain);
  // With domain example.com, a.example.com matches but badexample.com does not, because the
  // character just before the suffix must be a dot.
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

}  // namespace

bool servicePage(const std::string& address, const std::string& server) {
  auto page = parseURL(address);
  if (!page) return false;
  if (serviceHost(toLower(page->host))) return page->scheme == "https";
  auto origin = parseURL(server);
  return origin && toLower(origin->hostPort()) == toLower(page->hostPort()) && origin->scheme == page->scheme;
}

bool trustedPage(const std::string& address, const std::string& server) {
  if (servicePage(address, server)) return true;
  // What cannot be read, and the service's own host over plain http, is refused without a line.
  auto page = parseURL(address);
  if (!page || serviceHost(toLower(page->host))) return false;
  startLogLimited("blocked call", "blocked tn* call from " + page->scheme + "://" + toLower(page->host));
  return false;
}

}  // namespace talvorn
