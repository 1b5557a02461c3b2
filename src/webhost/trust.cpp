#include "webhost/trust.h"

#include "base/loglimit.h"
#include "build_config.h"
#include "net/url.h"

namespace talvorn {

bool trustedPage(const std::string& address, const std::string& server) {
  if (address == "about:blank") return true;
  if (address.compare(0, 5, "data:") == 0) return true;
  auto page = parseURL(address);
  if (!page) return false;
  const std::string host = toLower(page->host);
  const std::string domain = toLower(build::serviceDomain);
  if (host == domain ||
      (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.'))
    return page->scheme == "https";
  if (auto origin = parseURL(server);
      origin && toLower(origin->hostPort()) == toLower(page->hostPort()) && origin->scheme == page->scheme)
    return true;
  startLogLimited("blocked call", "blocked tn* call from " + page->scheme + "://" + host);
  return false;
}

}  // namespace talvorn
