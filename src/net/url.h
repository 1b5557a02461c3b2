#pragma once
// URL parsing for origins and proxy addresses.
#include <cstdint>
#include <optional>
#include <string>

#include "base/text.h"

namespace talvorn {

struct url {
  std::string scheme;  // lower case
  std::string user;    // userinfo before "@", as written
  std::string host;    // as written, IPv6 without brackets
  std::string port;    // digits, or empty
  std::string path;    // from the first "/" after the authority; for opaque URLs the text after ":"
  std::string query;   // after "?", without it
  std::string fragment;
  bool hasAuthority = false;

  // host[:port], with brackets around an IPv6 host.
  std::string hostPort() const;
  // scheme://hostPort, without user, path or query.
  std::string origin() const;
};

// Parses an absolute URL ("scheme:..."). Fails on a missing or malformed scheme, control characters
// (C0 or DEL) anywhere, a malformed authority (a port that is not a number from 1 to 65535,
// unbalanced brackets, spaces in the host).
std::optional<url> parseURL(const std::string& text);
// parseURL for an address handed to the desktop's handler, which may read more into it than was
// checked: besides, only the printable ASCII of an encoded URL (no space, no byte above 0x7e).
std::optional<url> parseLink(const std::string& text);

// The host name (without port) of a URL text, or "" when it does not parse or has none.
std::string hostnameOf(const std::string& text);

bool isIPv4Literal(const std::string& host);
// The address a numeric host stands for, in the forms resolvers and URL parsers accept besides the
// dotted quad ("127.1", "0x7f.1", "010.0.0.1", "2130706433"): a host whose last label is a number is an
// IPv4 address, never a name. Unset for names and for numbers that are no valid address.
std::optional<std::uint32_t> numericIPv4(const std::string& host);
bool endsInNumber(const std::string& host);
bool isIPv6Literal(const std::string& host);
inline bool isIPLiteral(const std::string& host) {
  return isIPv4Literal(host) || isIPv6Literal(host);
}

// "host:port" / "[v6]:port" into its parts; fails when there is no port separator or the brackets
// and colons do not fit.
bool splitHostPort(const std::string& hostPort, std::string& host, std::string& port);
// The inverse: brackets around a host that contains ":".
std::string joinHostPort(const std::string& host, const std::string& port);

}  // namespace talvorn
