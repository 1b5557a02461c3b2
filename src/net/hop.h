#pragma once
// One hop of a request: a single GET to a single URL, redirects not followed. The request loop
// (redirects, the overall deadline, the body limit, error texts) is portable and runs over this port;
// the platform's HTTP library implements it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "net/transport.h"

namespace talvorn {

struct hopRequest {
  std::string url;  // absolute http or https URL
  // "" for a direct connection, else "scheme://host:port" (http, https, socks5 or socks5h); the
  // credentials travel apart so that no text of the library ever holds them.
  std::string proxy;
  std::string proxyUser, proxyPassword;  // decoded; empty: no credentials
  // Set: connections to the URL's host and port go to this "host:port" instead; the Host header, the
  // TLS server name and the certificate check keep the URL's host (through a proxy as well).
  std::string connectTo;
  std::chrono::milliseconds timeout{0};         // what is left of the request's time; > 0
  std::chrono::milliseconds connectTimeout{0};  // 0: only the timeout
  // Decides every TLS peer of the hop: the server, and an HTTPS proxy before it (for its own name).
  // Unset: the system's standard verification.
  certCheck check;
  // Polled while the hop runs; true ends it.
  std::function<bool()> cancelled;
};

// What the hop delivers, in order: the final response head (after any 1xx), then body pieces.
class hopReceiver {
 public:
  virtual ~hopReceiver() = default;
  // `redirect`: a 301, 302, 303, 307 or 308 with a Location; its body is not delivered.
  virtual void head(int status, std::string statusLine, std::int64_t length, bool redirect) = 0;
  // false stops the hop (the receiver has what it wants, or could not store the piece).
  virtual bool body(std::string_view piece) = 0;
};

struct hopOutcome {
  enum kind {
    done,       // the whole response arrived
    stopped,    // the receiver stopped it
    timedOut,   // the hop's time ran out
    cancelled,  // `cancelled` said so
    refused,    // a TLS peer failed the check; `text` is the check's error
    failed,     // any other failure; `text` says what
  } how = done;
  std::string text;
  std::string location;  // of a redirect: the absolute URL it points to
};

using hopFn = std::function<hopOutcome(const hopRequest&, hopReceiver&)>;

// The request loop over a given hop implementation; httpGet runs it over the platform's HTTP library.
result<httpResponse> httpGetWith(const hopFn& hop, const httpRequest& request);

}  // namespace talvorn
