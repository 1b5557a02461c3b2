#pragma once
// The network mode: "direct" (no proxy for the browser or the program) or "system" (the desktop's
// proxy, read again for every request, else the environment's).
#include <optional>
#include <string>

#include "net/proxy.h"
#include "net/url.h"

namespace talvorn {

// Where the desktop keeps its proxy setting. Asked for every request in system mode, on the thread of
// the request.
class ProxySource {
 public:
  virtual ~ProxySource() = default;
  // The desktop's proxy setting as it is now, or none.
  virtual std::optional<url> current() const = 0;
};

// The proxy for one request in system mode: the desktop's, else the environment's; "" for direct.
std::string systemProxyFor(const ProxySource& desktop, const envReader& env, const std::string& requestURL);

// Sets the transport's proxy choice from settings `Net` and writes the start-log line. `desktop` and
// `env` are used by every later request, so they must outlive the program's requests.
void applyNetMode(const ProxySource& desktop, envReader env);

}  // namespace talvorn
