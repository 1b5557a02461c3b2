#pragma once
// Links on Windows: the scheme's registry entries, and the hand-off message from a second instance.
#include <windows.h>

#include <optional>
#include <string>

#include "base/result.h"

namespace talvorn {

inline constexpr ULONG_PTR linkHandOffTag = 45613;
inline constexpr DWORD linkHandOffLimit = 8192;  // bytes

// Writes the `talvorn` URL scheme's class for the user, pointing at the running executable.
result<> registerLinkScheme();
// The link a hand-off message carries ("" asks only for the window); nothing when the message is not
// a hand-off or what it carries is no link of the scheme.
std::optional<std::string> readCopyData(const COPYDATASTRUCT& c);
// Hands `link` to the window, waiting at most `limit` for it; false when it was not taken in time.
bool sendLinkTo(HWND window, const std::string& link, DWORD limitMs = 5000);

}  // namespace talvorn
