/*
 * Parses just enough of an absolute URL: a scheme of letters, digits, plus, minus or dot that
 * starts with a letter, then, for the "//" form, an authority split into userinfo and host, with
 * the port kept in the host and the remainder stored unchanged. str() joins the parts back
 * together.
 */
#include "webhost/url.h"

#include <cstring>

namespace talvorn {
namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool validHost(const std::string& host) {
  std::string name = host, port;
  // Inside the brackets only hex digits, colons, dots and percent may appear; after the closing
  // bracket comes nothing, or a colon and a port.
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return false;
    name = host.substr(1, close - 1);
    std::string after = host.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
    for (char c : name)
      if (!isHex(c) && c != ':' && c != '.' && c != '%') return false;
  } else {
    // The last colon separates the port, so "host:8080" gives "host" and "8080"; a trailing colon
    // leaves an empty port, which the digit loop accepts.
    auto colon = host.rfind(':');
    if (colon != std::string::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
    }
    for (size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      if (c == '%') {
        // A percent needs two hex digits after it: "a%2" fails because i + 2 equals the size, 3.
        if (i + 2 >= name.size() || !isHex(name[i + 1]) || !isHex(name[i + 2])) return false;
      } else if (std::strchr("/?#\\^{}|`<>\"@[]:", c)) {
        return false;
      }
    }
  }
  for (char c : port)
    if (!isDigit(c)) return false;
  return true;
}

}  // namespace

std::string lowerASCII(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::optional<parsedURL> parseURL(const std::string& text) {
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  parsedURL u;
  u.scheme = lowerASCII(text.substr(0, colon));
  std::string rest = text.substr(colon + 1);
  if (rest.compare(0, 2, "//") == 0) {
    u.authority = true;
    size_t end = rest.find_first_of("/?#", 2);
    std::string auth = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    u.rest = end == std::string::npos ? "" : rest.substr(end);
    // The last "@" is used, so any earlier "@" stays part of the userinfo.
    size_t at = auth.rfind('@');
    if (at != std::string::npos) {
      u.userinfo = auth.substr(0, at);
      auth = auth.substr(at + 1);
    }
    if (!validHost(auth)) return std::nullopt;
    u.host = auth;
  } else {
    u.rest = rest;
  }
  return u;
}

std::string parsedURL::hostname() const {
  std::string name = host;
  if (!name.empty() && name[0] == '[') {
    name = name.substr(1, name.find(']') - 1);
  } else if (auto colon = name.rfind(':'); colon != std::string::npos) {
    name = name.substr(0, colon);
  }
  return lowerASCII(name);
}

std::string parsedURL::str() const {
  std::string s = scheme + ":";
  if (authority) {
    s += "//";
    if (!userinfo.empty()) s += userinfo + "@";
    s += host;
  }
  return s + rest;
}

}  // namespace talvorn
