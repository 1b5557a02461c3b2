#include "net/origin.h"

#include "net/url.h"

namespace talvorn {

std::optional<std::string> originFault(const std::string& text) {
  auto u = parseURL(text);
  if (!u) return "not a URL";
  if (u->scheme != "http" && u->scheme != "https") return "not http or https";
  if (!u->hasAuthority || u->host.empty()) return "no host";
  if (!u->user.empty() || text.find('@') != std::string::npos) return "user info";
  if (text.find_first_of("?#") != std::string::npos) return "query or fragment";
  if (!u->path.empty() && u->path != "/") return "a path";
  if (!u->port.empty()) {
    if (u->port.size() > 5 || std::stoul(u->port) == 0 || std::stoul(u->port) > 65535) return "bad port";
  }
  // Written out again it must give the same text: an empty port ("host:") or any other leftover is refused.
  std::string canonical = u->origin();
  std::string given = text;
  if (!given.empty() && given.back() == '/') given.pop_back();
  given.replace(0, u->scheme.size(), u->scheme);
  if (given != canonical) return "not in the form scheme://host[:port]";
  return std::nullopt;
}

}  // namespace talvorn
