/*
 * Parses absolute URLs into their parts and classifies hosts. parseURL splits off the fragment,
 * then the query, then an authority after "//". parseAuthority checks that authority: the userinfo
 * characters, a bracketed IPv6 host through isIPv6Literal, and the port through validPort.
 * parseLink puts a stricter byte check in front of parseURL. numericIPv4 reads the looser numeric
 * host forms part by part through ipv4Part, while isIPv4Literal accepts only the strict dotted
 * quad and also checks the IPv4 tail of IPv6 literals.
 */
#include "net/url.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace talvorn {
namespace {

bool allDigits(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Empty (the scheme's own port) or a number from 1 to 65535: the handler and the resolver each read
// another port out of anything else.
bool validPort(const std::string& p) {
  if (p.empty()) return true;
  // Five digits at most keeps stoi within int range; "65536" passes the length test and fails the
  // range test.
  if (p.size() > 5 || !allDigits(p)) return false;
  const int n = std::stoi(p);
  return n >= 1 && n <= 65535;
}

bool validHostChars(const std::string& h) {
  return std::none_of(h.begin(), h.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // Rejects control characters, space and the characters that end or split an authority; "%" and
    // ":" pass here, and parseAuthority rejects ":" in the host itself.
    return u <= 0x20 || u == 0x7f || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@' || c == '[' ||
           c == ']' || c == '<' || c == '>' || c == '"' || c == '^' || c == '`' || c == '{' || c == '|' ||
           c == '}';
  });
}

bool parseAuthority(const std::string& a, url& u) {
  std::string hp = a;
  // The last "@" splits, so in "a@b@h" the user is "a@b", which the allowed set accepts.
  if (auto at = a.rfind('@'); at != std::string::npos) {
    u.user = a.substr(0, at);
    // Only the characters a user name and password may hold: a "\" here is a "/" to a browser,
    // which would read another host out of the same text.
    if (!std::all_of(u.user.begin(), u.user.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) ||
                 (c != '\0' && std::strchr("-._:~!$&'()*+,;=%@", c));
        }))
      return false;
    hp = a.substr(at + 1);
  }
  // A bracketed host runs to the first "]" and must be an IPv6 literal; only nothing or ":port"
  // may follow, so "[::1]x" fails.
  if (!hp.empty() && hp[0] == '[') {
    auto close = hp.find(']');
    if (close == std::string::npos) return false;
    u.host = hp.substr(1, close - 1);
    std::string rest = hp.substr(close + 1);
    if (!isIPv6Literal(u.host)) return false;
    if (rest.empty()) return true;
    if (rest[0] != ':') return false;
    u.port = rest.substr(1);
    return validPort(u.port);
  }
  // The port follows the last colon and the host may hold no other colon: "h:80" gives "h" and
  // "80", "a:b:80" fails, and "h:" leaves an empty port.
  auto colon = hp.rfind(':');
  if (colon != std::string::npos) {
    u.port = hp.substr(colon + 1);
    hp.resize(colon);
    if (!validPort(u.port)) return false;
  }
  if (!validHostChars(hp) || hp.find(':') != std::string::npos) return false;
  u.host = hp;
  return true;
}

}  // namespace

std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// Both forms need a port separator: "]" must be followed at once by ":", and an unbracketed text
// must hold exactly one colon, so a bare IPv6 address fails. "h:" passes with an empty port.
bool splitHostPort(const std::string& hp, std::string& host, std::string& port) {
  if (!hp.empty() && hp[0] == '[') {
    auto close = hp.find(']');
    if (close == std::string::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    host = hp.substr(1, close - 1);
    port = hp.substr(close + 2);
    return host.find_first_of("[]") == std::string::npos && port.find_first_of("[]:") == std::string::npos;
  }
  auto colon = hp.find(':');
  if (colon == std::string::npos || hp.find(':', colon + 1) != std::string::npos) return false;
  host = hp.substr(0, colon);
  port = hp.substr(colon + 1);
  return host.find_first_of("[]") == std::string::npos && port.find_first_of("[]") == std::string::npos;
}

std::string url::hostPort() const {
  return port.empty() ? (host.find(':') != std::string::npos ? "[" + host + "]" : host)
                      : joinHostPort(host, port);
}

std::string url::origin() const {
  return scheme + "://" + hostPort();
}

std::optional<url> parseURL(const std::string& text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return std::nullopt;
  size_t i = 1;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.'))
    ++i;
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  url u;
  u.scheme = toLower(text.substr(0, i));
  std::string rest = text.substr(i + 1);
  if (auto h = rest.find('#'); h != std::string::npos) {
    u.fragment = rest.substr(h + 1);
    rest.resize(h);
  }
  if (auto q = rest.find('?'); q != std::string::npos) {
    u.query = rest.substr(q + 1);
    rest.resize(q);
  }
  // Only "//" right after the scheme marks an authority, which runs to the first "/"; without it,
  // as in "mailto:x", the whole rest is the path and the host stays empty.
  if (rest.rfind("//", 0) == 0) {
    u.hasAuthority = true;
    rest = rest.substr(2);
    auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    u.path = slash == std::string::npos ? "" : rest.substr(slash);
    if (!parseAuthority(authority, u)) return std::nullopt;
  } else {
    u.path = rest;
  }
  return u;
}

std::optional<url> parseLink(const std::string& text) {
  // Rejects space and every byte from 0x7f up, which parseURL accepts outside the authority.
  if (std::any_of(text.begin(), text.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u >= 0x7f;
      }))
    return std::nullopt;
  return parseURL(text);
}

namespace {
// One part of a numeric host: decimal, octal with a leading 0, hexadecimal with 0x.
std::optional<std::uint64_t> ipv4Part(const std::string& p) {
  int base = 10;
  size_t at = 0;
  if (p.size() > 1 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    at = 2;
  } else if (p.size() > 1 && p[0] == '0') {
    base = 8;
    at = 1;
  }
  if (p.empty()) return std::nullopt;
  std::uint64_t v = 0;  // "0x" alone is 0
  for (size_t i = at; i < p.size(); ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    int d = std::isdigit(c) ? c - '0' : std::isxdigit(c) ? std::tolower(c) - 'a' + 10 : base;
    if (d >= base) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // Checking after each digit keeps v within 32 bits, so the multiplication cannot wrap however
    // long the part is.
    if (v > 0xffffffffULL) return std::nullopt;
  }
  return v;
}

std::vector<std::string> labelsOf(std::string host) {
  if (!host.empty() && host.back() == '.') host.pop_back();
  return splitAll(host, '.');
}
}  // namespace

bool endsInNumber(const std::string& host) {
  // Decided by the last label: all digits (even "08", which numericIPv4 then rejects), or "0x"
  // with valid hex, where "0x" alone counts as 0.
  std::string last = labelsOf(host).back();
  if (last.empty()) return false;
  if (allDigits(last)) return true;
  return last.size() > 1 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && ipv4Part(last);
}

std::optional<std::uint32_t> numericIPv4(const std::string& host) {
  if (!endsInNumber(host)) return std::nullopt;
  auto labels = labelsOf(host);
  if (labels.size() > 4) return std::nullopt;
  std::uint64_t addr = 0;
  for (size_t i = 0; i < labels.size(); ++i) {
    auto v = ipv4Part(labels[i]);
    if (!v) return std::nullopt;
    if (i + 1 < labels.size()) {
      if (*v > 255) return std::nullopt;
      addr = addr << 8 | *v;
    } else {
      // The last part fills the bytes left, 5 minus the part count: for "127.1", 127 takes one
      // byte and 1 must be below 2^24, giving 127 << 24 | 1 = 0x7f000001; a lone part fills all
      // four bytes.
      int rest = static_cast<int>(5 - labels.size());  // bytes the last part fills
      if (*v >= (1ULL << (8 * rest))) return std::nullopt;
      addr = addr << (8 * rest) | *v;
    }
  }
  return static_cast<std::uint32_t>(addr);
}

std::string hostnameOf(const std::string& text) {
  auto u = parseURL(text);
  return u ? u->host : std::string();
}

// Accepts exactly four decimal parts from 0 to 255 and nothing after them: "1.2.3.4." fails at the
// end check, "1.2.3" at the missing dot.
bool isIPv4Literal(const std::string& h) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < h.size() && h[i] >= '0' && h[i] <= '9') ++i;
    size_t len = i - start;
    // No leading zeros: "010" is octal to some resolvers and decimal to others.
    if (len == 0 || len > 3 || (len > 1 && h[start] == '0')) return false;
    if (std::stoi(h.substr(start, len)) > 255) return false;
    if (++parts == 4) return i == h.size();
    if (i >= h.size() || h[i] != '.') return false;
    ++i;
  }
}

namespace {
// Colon-separated groups of one side of "::"; an IPv4 tail counts as two groups.
bool v6Groups(const std::string& part, bool v4Tail, size_t& count) {
  // An empty side adds no groups; every other group is one to four hex digits, and only the last
  // may be a dotted quad, and only when v4Tail is set.
  if (part.empty()) return true;
  size_t start = 0;
  while (true) {
    auto c = part.find(':', start);
    std::string g = part.substr(start, c == std::string::npos ? std::string::npos : c - start);
    bool last = c == std::string::npos;
    if (last && v4Tail && g.find('.') != std::string::npos) {
      if (!isIPv4Literal(g)) return false;
      count += 2;
    } else {
      if (g.empty() || g.size() > 4 || !std::all_of(g.begin(), g.end(), [](char x) {
            return std::isxdigit(static_cast<unsigned char>(x));
          }))
        return false;
      ++count;
    }
    if (last) return true;
    start = c + 1;
  }
}
}  // namespace

bool isIPv6Literal(const std::string& h) {
  if (h.find(':') == std::string::npos) return false;
  size_t count = 0;
  auto gap = h.find("::");
  // Without "::" there must be exactly eight groups; with one "::" both sides together must number
  // fewer than eight, as the gap stands for at least one group. "::1" counts one group, and
  // "1::2::3" fails.
  if (gap == std::string::npos) return v6Groups(h, true, count) && count == 8;
  if (h.find("::", gap + 1) != std::string::npos) return false;
  std::string right = h.substr(gap + 2);
  return v6Groups(h.substr(0, gap), false, count) && v6Groups(right, true, count) && count < 8;
}

}  // namespace talvorn
