#pragma once
#include "capture/screen/encode.h"

namespace talvorn {

// X11 sources on $DISPLAY, FFmpeg's x11grab, and the system's FFmpeg from the PATH (else one the
// program downloads into `dataDir`).
capturePorts linuxCapturePorts(const std::string& dataDir);

}  // namespace talvorn
