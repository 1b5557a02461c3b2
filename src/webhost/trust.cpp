#include "webhost/trust.h"

#include "app/startlog.h"
#include "build_config.h"
#include "webhost/url.h"

namespace talvorn {

bool trustedPage(const std::string& address, const std::string& server) {
  if (address == "about:blank") return true;
  if (address.compare(0, 5, "data:") == 0) return true;
  auto page = parseURL(address);
  if (!page) return false;
  const std::string host = page->hostname();
  const std::string domain = lowerASCII(build::serviceDomain);
  if (host == domain || (host.size() > domain.size() &&
                         host.compare(host.size() - domain.size(), std::string::npos, domain) == 0 &&
                         host[host.size() - domain.size() - 1] == '.'))
    return page->scheme == "https";
  if (auto origin = parseURL(server);
      origin && lowerASCII(origin->host) == lowerASCII(page->host) && origin->scheme == page->scheme)
    return true;
  startLog("blocked tn* call from " + page->scheme + "://" + host);
  return false;
}

}  // namespace talvorn
