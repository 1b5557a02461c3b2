#pragma once
// DNS fallback: when the server's host name does not resolve at start, the browser and the program's
// own requests go to the host's last known address.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace talvorn {

inline constexpr std::chrono::seconds lookupLimit{4};

// IPv4 addresses of a name in dotted form, or none when the lookup failed or ran out of time.
using ipv4Lookup = std::function<std::optional<std::vector<std::string>>(const std::string& host,
                                                                         std::chrono::milliseconds limit)>;

// The system resolver, blocking for as long as it takes. OS base layer.
std::optional<std::vector<std::string>> resolveIPv4(const std::string& host);
using resolverFn = std::optional<std::vector<std::string>> (*)(const std::string& host);
// Runs `resolve(host)` on a thread of its own and waits at most `limit` for its answer. The system
// resolver has no time limit and cannot be interrupted, so a lookup past the limit is left to finish
// alone; it holds nothing of the caller's (a plain function, its own copy of the name, an answer
// slot it shares), so nothing it touches can die under it.
std::optional<std::vector<std::string>> withinLimit(resolverFn resolve, std::string host,
                                                    std::chrono::milliseconds limit);
// resolveIPv4 within a limit.
std::optional<std::vector<std::string>> lookupIPv4(const std::string& host, std::chrono::milliseconds limit);

// Refreshes `LastIP` when the origin's host resolves; otherwise maps the host to `LastIP` (or the
// built-in address for the default host) in the shared transport and returns the browser's
// resolver rule with its leading space. "" when there is nothing to map.
std::string dnsFallbackArgs(const std::string& origin, const ipv4Lookup& lookup);

}  // namespace talvorn
