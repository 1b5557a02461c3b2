/*
 * Decides which addresses the page may hand to the desktop's handler; each one must first be read
 * by parseLink.
 */
#include "page/open.h"

#include "base/text.h"
#include "net/url.h"

namespace talvorn {

std::optional<std::string> serviceAddress(const std::string& server, const std::string& address) {
  const std::string prefix = trimTrailingSlashes(server) + "/";
  if (address.compare(0, prefix.size(), prefix) != 0 || !parseLink(address)) return std::nullopt;
  return address;
}

std::optional<std::string> externalAddress(const std::string& address) {
  auto u = parseLink(address);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) return std::nullopt;
  std::string s = u->scheme + "://" + (u->user.empty() ? "" : u->user + "@") + u->hostPort() + u->path;
  if (!u->query.empty()) s += "?" + u->query;
  if (!u->fragment.empty()) s += "#" + u->fragment;
  return s;
}

}  // namespace talvorn
