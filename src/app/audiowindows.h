#pragma once
// The desktop's windows as application audio looks at them.
#include <memory>

#include "capture/audio/ports.h"
#include "desktop/ports.h"

namespace talvorn {

std::unique_ptr<AudioWindows> audioWindowsOf(WindowList& windows);

}  // namespace talvorn
