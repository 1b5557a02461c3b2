#pragma once
#include <string>

namespace talvorn {

// The command the autostart entry runs: the quoted executable path, then " --tray".
std::string autostartCommand(const std::string& exe);

// Whether the start-with-the-desktop entry exists (Windows: the Run value; Linux: an XDG autostart file).
bool autostartOn();
// Creates or deletes it; failures are ignored.
void setAutostart(bool on);

}  // namespace talvorn
