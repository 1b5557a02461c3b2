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
// NO_PROXY excluding hosts; upper case before lower case). `env` reads one variable.
using envReader = std::function<std::optional<std::string>(const char*)>;
std::optional<url> envProxy(const std::string& requestURL, const envReader& env);

// Whether a NO_PROXY list excludes host:port: "*", exact hosts or IP addresses, domains (with or
// without a leading ".") covering their subdomains, each optionally with ":port".
bool noProxyMatch(const std::string& list, const std::string& host, const std::string& port);

// "scheme://[user@]host[:port]" of a proxy URL, as the HTTP library wants it (the log uses origin()).
std::string proxyText(const url& proxy);

}  // namespace talvorn
