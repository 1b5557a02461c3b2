#pragma once
// Which pages may call the bridge.
#include <string>

namespace talvorn {

// Whether the document at `address` is the service's own, given the server origin of the run: the
// service's domain and its subdomains over https, or the run's server origin itself.
bool servicePage(const std::string& address, const std::string& server);

// servicePage, for a page that calls the bridge. Logs
// "blocked tn* call from " with scheme and host for a refused page outside the service's domain, as
// often as the start log's limiter lets them through.
bool trustedPage(const std::string& address, const std::string& server);

}  // namespace talvorn
