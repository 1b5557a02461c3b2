#pragma once
#include <windows.h>

#include <functional>

#include "capture/screen/encode.h"

namespace talvorn {

// GDI sources (leaving out the window `ownWindow` gives), the graphics card's capture through the
// tool, hidden child processes in the program's job, and the tool the program downloads into
// `dataDir`.
capturePorts windowsCapturePorts(const std::string& dataDir, std::function<HWND()> ownWindow);

}  // namespace talvorn
