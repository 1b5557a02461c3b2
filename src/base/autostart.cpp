/*
 * For example, C:\App\talvorn.exe becomes "C:\App\talvorn.exe" --tray.
 */
#include "base/autostart.h"

namespace talvorn {

std::string autostartCommand(const std::string& exe) {
  return "\"" + exe + "\" --tray";
}

}  // namespace talvorn
