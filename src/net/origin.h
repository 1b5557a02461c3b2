#pragma once
// Which texts the program takes as a server origin.
#include <optional>
#include <string>

namespace talvorn {

// Why `text` is no server origin; unset when it is one: http or https with a host and perhaps a port,
// nothing else but a bare "/" at the end (no user info, path, query or fragment). The origin ends up
// in the browser's address, the bridge's trust and the local pages, so nothing looser is taken.
std::optional<std::string> originFault(const std::string& text);

}  // namespace talvorn
