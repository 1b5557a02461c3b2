#pragma once
// Elevation on Windows: which process owns the foreground window and whether it runs elevated,
// whether this program does, and starting an elevated copy of it through the system's prompt.
#include <string>
#include <vector>

#include "input/elevation.h"

namespace talvorn {

class WinForeground final : public ForegroundProcesses {
 public:
  std::uint32_t foregroundProcess() override;
  procInfo procElevated(std::uint32_t pid) override;
};

// Whether this process's token is elevated.
bool selfElevated();

// Starts `exe` elevated with relaunchParameters(args), in its own folder; the system asks the user.
// True when the launch was started (false also when the user declined).
bool shellRunas(const std::string& exe, const std::vector<std::string>& args);

}  // namespace talvorn
