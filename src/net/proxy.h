#pragma once
// Choosing a proxy from the desktop's setting or the environment.
#include <functional>
#include <optional>
#include <string>

#include "net/url.h"

namespace talvorn {

// The system proxy from the desktop's raw setting: whether it is on, and its server text, either
// one address for every protocol or a "proto=addr;proto=addr" list (https, then http, then socks).
std::optional<url> selectProxy(bool enabled, const std::string& server);

// The proxy the environment names for a request (HTTPS_PROXY for https URLs, HTTP_PROXY for http,
// NO_PROXY excluding hosts; upper case before lower case). `env` reads one variable. This machine
// itself (localhost, *.localhost, 127.0.0.0/8, ::1) is never reached through a proxy.
using envReader = std::function<std::optional<std::string>(const char*)>;
std::optional<url> envProxy(const std::string& requestURL, const envReader& env);

// Whether a NO_PROXY list excludes host:port, by libcurl's rules: "*" alone excludes every host; a name
// (with or without a leading ".") excludes itself and its subdomains; an IP address (IPv6 without
// brackets) excludes that address, in whatever numeric form the request names it; "a.b.c.d/n" excludes
// an IPv4 network. Case and a trailing dot do not matter. Beyond libcurl, an entry may end in ":port"
// ("[v6]:port"), and then excludes the host on that port only.
bool noProxyMatch(const std::string& list, const std::string& host, const std::string& port);

// localhost, a name under .localhost, an address of 127.0.0.0/8 in any numeric form, or ::1.
bool isLoopbackHost(const std::string& host);

// "scheme://[user@]host[:port]" of a proxy URL, as the HTTP library wants it (the log uses origin()).
std::string proxyText(const url& proxy);

}  // namespace talvorn
