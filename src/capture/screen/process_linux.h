#pragma once
#include "capture/screen/ports.h"

namespace talvorn {

// Starts a child with pipes made close-on-exec, only the three standard descriptors inherited, and a
// parent-death signal: it is killed when the thread that started it ends, so callers start children
// from a thread that lives as long as the program's use of them.
result<std::unique_ptr<childProcess>> startChild(const std::string& exe,
                                                 const std::vector<std::string>& args);

}  // namespace talvorn
