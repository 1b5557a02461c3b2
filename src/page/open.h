#pragma once
// Which addresses the page may have opened in the system browser.
#include <optional>
#include <string>

namespace talvorn {

// The desktop's handler gets only addresses that parseLink reads.
// For tnOpenURL: `address` as given when it lies under the server origin, else nothing.
std::optional<std::string> serviceAddress(const std::string& server, const std::string& address);
// For tnOpenExternal: an http(s) address with a host, written back; else nothing.
std::optional<std::string> externalAddress(const std::string& address);

}  // namespace talvorn
