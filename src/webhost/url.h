#pragma once
// Just enough of an absolute URL for trust and origin checks: scheme, authority parts, the rest as given.
#include <optional>
#include <string>

namespace talvorn {

struct parsedURL {
  std::string scheme;      // lower case
  std::string userinfo;    // without the "@"
  std::string host;        // as given, with the port: "Example.com:8080", "[::1]:80"
  std::string rest;        // path, query and fragment as given
  bool authority = false;  // "//" followed the scheme

  // The host name without port, in lower case (brackets of an IPv6 literal removed).
  std::string hostname() const;
  // The address written back: scheme, "//" authority when present, then the rest.
  std::string str() const;
};

// Nothing when the text is not an absolute URL: no scheme, a control character or space anywhere,
// a character that cannot stand in a host name, or a port that is not decimal.
std::optional<parsedURL> parseURL(const std::string& text);

std::string lowerASCII(std::string s);

}  // namespace talvorn
