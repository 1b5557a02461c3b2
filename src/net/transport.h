#pragma once
// The shared HTTP transport: one set of connection settings for every HTTP request of the program.
// Start-up fills in the hooks once, in this order: the dialer rule (DNS fallback), the certificate
// check (pins), the proxy choice (network mode). Requests take a snapshot, so they never see a half-set
// transport.
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talvorn {

// Connections to `host` (any port) go to `addr` instead, same port.
struct dialRule {
  std::string host;
  std::string addr;
  // Where a connection to "host:port" is opened: "addr:port" ("[addr]:port" for IPv6) for the
  // server's host (host names compare without regard to case), the requested address for every other.
  std::string target(const std::string& hostPort) const;
};
inline constexpr std::chrono::seconds dialTimeout{15};

// Decides on a finished handshake: the peer's certificates (DER, leaf first) and the server name the
// connection asked for. A failure refuses the connection with its text.
using certCheck =
    std::function<result<>(const std::vector<std::string>& chain, const std::string& serverName)>;
// The proxy for one request URL: "scheme://host:port", or "" for a direct connection.
using proxyChoice = std::function<std::string(const std::string& requestURL)>;

struct transportConfig {
  std::optional<dialRule> dial;  // unset: connect where the name resolves
  certCheck check;               // unset: the standard verification against the system roots
  proxyChoice proxy;             // unset: direct connections
};

std::shared_ptr<const transportConfig> currentTransport();
void setTransport(transportConfig t);

struct httpRequest {
  std::string url;
  std::chrono::milliseconds timeout{30000};  // the whole request, redirects included
  // Receives the final response's body in pieces; returning false abandons the request.
  std::function<bool(std::string_view)> sink;
  // At most this many body bytes reach the sink; the transfer stops there without an error.
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  // Non-zero: only a final response of this status has its body delivered; another is answered
  // without reading its body, so a sink never takes an error page for the content.
  int bodyStatus = 0;
  // After every piece: bytes so far and the announced length (-1 when unknown).
  std::function<void(std::uint64_t received, std::int64_t total)> progress;
  // Polled while the request waits or transfers; true ends it ("cancelled"), for an owner that stops.
  std::function<bool()> cancelled;
};

// A final response that arrived, whatever its status.
struct httpResponse {
  int status = 0;          // of the final response, after redirects
  std::string statusLine;  // "404 Not Found"
  std::int64_t length = -1;
  std::uint64_t received = 0;
  bool truncated = false;  // the limit cut the body short
  std::string finalURL;
};

using httpGetFn = std::function<result<httpResponse>(const httpRequest&)>;

// Whether the HTTP library can serve requests: it must do its TLS with OpenSSL, whose verification
// hook runs the transport's check. When it cannot, every request fails with the same text.
result<> httpLibraryCheck();

// GET through the shared transport, following redirects; fails when no final response arrived (or
// the sink refused a piece). Never throws.
result<httpResponse> httpGet(const httpRequest& request);

}  // namespace talvorn
