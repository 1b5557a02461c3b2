#pragma once
#include <string>
#include <vector>

#include "app/instance.h"

namespace talvorn {

// The start routine: runs on the main thread, which becomes the UI thread, until the window is
// gone. `args` excludes the program name. Every ordinary way out returns 0.
int startRoutine(const std::vector<std::string>& args, InstancePort& instance);

}  // namespace talvorn
