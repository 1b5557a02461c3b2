#pragma once
// The network mode: "direct" (no proxy for the browser or the program) or "system" (the desktop's
// proxy, read again for every request, else the environment's).
#include <optional>
#include <string>

#include "net/url.h"

namespace talvorn {

// The desktop's proxy setting as it is now, or none. Platform code.
std::optional<url> systemProxy();

// The proxy for one request in system mode: the desktop's, else the environment's; "" for direct.
std::string systemProxyFor(const std::string& requestURL);

// Sets the transport's proxy choice from settings `Net` and writes the start-log line.
void applyNetMode();

}  // namespace talvorn
