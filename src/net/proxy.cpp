/*
 * Turns proxy settings into URLs. selectProxy reads a desktop server text, either one address or a
 * per-protocol list. envProxy reads the scheme's proxy variable, skipping loopback hosts and hosts
 * that noProxyMatch excludes, with cidrMatch for network entries. Both add a default scheme when
 * the text has none and return nothing unless the result parses with a host; proxyText writes a
 * chosen proxy back out.
 */
#include "net/proxy.h"

#include <algorithm>
#include <map>

namespace talvorn {

std::optional<url> selectProxy(bool enabled, const std::string& server) {
  if (!enabled) return std::nullopt;
  std::string text = trimSpace(server);
  if (text.empty()) return std::nullopt;
  std::string addr, scheme = "http";
  // Without '=' the whole text is one address for every protocol, taken as http.
  if (text.find('=') == std::string::npos) {
    addr = text;
  } else {
    std::map<std::string, std::string> byProto;
    size_t start = 0;
    // Splits on ';', an empty last piece included; pieces without '=' are dropped, and a repeated
    // protocol keeps its last value.
    while (start <= text.size()) {
      auto semi = text.find(';', start);
      std::string piece =
          trimSpace(text.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
      if (auto eq = piece.find('='); eq != std::string::npos)
        byProto[toLower(piece.substr(0, eq))] = trimSpace(piece.substr(eq + 1));
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
    for (auto [proto, defScheme] : {std::pair{"https", "http"}, {"http", "http"}, {"socks", "socks5"}}) {
      auto it = byProto.find(proto);
      if (it != byProto.end() && !it->second.empty()) {
        addr = it->second;
        scheme = defScheme;
        break;
      }
    }
    if (addr.empty()) return std::nullopt;
  }
  if (addr.find("://") == std::string::npos) addr = scheme + "://" + addr;
  auto u = parseURL(addr);
  if (!u || u->host.empty()) return std::nullopt;
  return u;
}

namespace {
std::string envEither(const envReader& env, const char* upper, const char* lower) {
  if (auto v = env(upper); v && !v->empty()) return *v;
  if (auto v = env(lower); v && !v->empty()) return *v;
  return "";
}
}  // namespace

namespace {

// "a.b.c.d/bits" against an IPv4 host.
bool cidrMatch(const std::string& entry, const std::string& host) {
  auto slash = entry.find('/');
  auto net = numericIPv4(entry.substr(0, slash)), addr = numericIPv4(host);
  std::string bits = entry.substr(slash + 1);
  // The prefix must be one or two digits, so stoi cannot throw.
  if (!net || !addr || bits.empty() || bits.size() > 2 ||
      !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  int n = std::stoi(bits);
  if (n > 32) return false;
  std::uint32_t mask = n == 0 ? 0 : ~std::uint32_t{0} << (32 - n);
  return (*net & mask) == (*addr & mask);
}

}  // namespace

bool isLoopbackHost(const std::string& rawHost) {
  std::string host = toLower(rawHost);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost" || (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0))
    return true;
  if (auto a = numericIPv4(host)) return (*a >> 24) == 127;
  return host == "::1" || host == "0:0:0:0:0:0:0:1";
}

bool noProxyMatch(const std::string& list, const std::string& rawHost, const std::string& port) {
  std::string host = toLower(rawHost);
  if (!host.empty() && host.back() == '.') host.pop_back();
  size_t start = 0;
  while (start <= list.size()) {
    auto comma = list.find(',', start);
    std::string entry = toLower(
        trimSpace(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    // Past the last comma start moves beyond the end, ending the loop; an empty list runs once and
    // skips its empty entry.
    start = comma == std::string::npos ? list.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (cidrMatch(entry, host)) return true;
      continue;
    }
    std::string eHost = entry, ePort;
    // Two or more colons mean IPv6; a single colon separates host and port.
    if (entry[0] == '[' || entry.find(':') != entry.rfind(':')) {
      // bracketed IPv6 with a port, or a bare IPv6 address
      std::string h, p;
      if (splitHostPort(entry, h, p)) {
        eHost = h;
        ePort = p;
      } else if (entry[0] == '[' && entry.back() == ']') {
        eHost = entry.substr(1, entry.size() - 2);
      }
    } else if (auto c = entry.find(':'); c != std::string::npos) {
      eHost = entry.substr(0, c);
      ePort = entry.substr(c + 1);
    }
    if (!ePort.empty() && ePort != port) continue;
    // Numeric hosts match only as whole addresses, never by suffix.
    if (isIPLiteral(eHost) || isIPLiteral(host) || endsInNumber(host)) {
      auto a = numericIPv4(eHost), b = numericIPv4(host);
      if (eHost == host || (a && b && *a == *b)) return true;
      continue;
    }
    if (!eHost.empty() && eHost[0] == '.') eHost.erase(0, 1);
    if (!eHost.empty() && eHost.back() == '.') eHost.pop_back();
    if (eHost.empty()) continue;
    if (host == eHost) return true;
    // A suffix must start at a label boundary: example.com excludes a.example.com but not
    // badexample.com.
    if (host.size() > eHost.size() && host.compare(host.size() - eHost.size(), eHost.size(), eHost) == 0 &&
        host[host.size() - eHost.size() - 1] == '.')
      return true;
  }
  return false;
}

std::optional<url> envProxy(const std::string& requestURL, const envReader& env) {
  auto req = parseURL(requestURL);
  if (!req || req->host.empty()) return std::nullopt;
  std::string value;
  if (req->scheme == "https")
    value = envEither(env, "HTTPS_PROXY", "https_proxy");
  else if (req->scheme == "http")
    value = envEither(env, "HTTP_PROXY", "http_proxy");
  if (value.empty()) return std::nullopt;
  if (isLoopbackHost(req->host)) return std::nullopt;  // this machine is never behind a proxy
  // The scheme's default port fills in so port-qualified entries still compare.
  std::string port = req->port.empty() ? (req->scheme == "https" ? "443" : "80") : req->port;
  if (noProxyMatch(envEither(env, "NO_PROXY", "no_proxy"), req->host, port)) return std::nullopt;
  if (value.find("://") == std::string::npos) value = "http://" + value;
  auto u = parseURL(value);
  if (!u || u->host.empty()) return std::nullopt;
  return u;
}

std::string proxyText(const url& proxy) {
  // Only the user is written; a password never enters this text.
  return proxy.scheme + "://" + (proxy.user.empty() ? "" : proxy.user + "@") + proxy.hostPort();
}

}  // namespace talvorn
