#pragma once
// The version as the executable's bytes carry it, read back from a downloaded build by the updater:
// an older signed build offered as new is refused by what it says here. Only the entry points include
// it, and they read it, so the linker keeps it.
#include "build_config.h"

namespace talvorn {
inline constexpr char versionMark[] = "talvorn-build-version=" TALVORN_APP_VERSION "\n";
}  // namespace talvorn
