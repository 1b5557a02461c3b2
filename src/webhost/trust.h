#pragma once
// Which pages may call the bridge.
#include <string>

namespace talvorn {

// Whether the page at `address` may call the bridge, given the server origin of the run. Logs
// "blocked tn* call from " with scheme and host for a refused page outside the service's domain, as
// often as the start log's limiter lets them through.
bool trustedPage(const std::string& address, const std::string& server);

}  // namespace talvorn
