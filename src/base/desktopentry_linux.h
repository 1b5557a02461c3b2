#pragma once
// Desktop entry files (the freedesktop.org format that autostart and URL handlers are written in).
#include <string>

namespace talvorn {

// A path for inside a double-quoted Exec argument: the entry rules escape " ` $ \ with a backslash,
// the string value doubles each backslash again, and % is doubled so it is no field code.
std::string desktopExecQuoted(const std::string& path);

}  // namespace talvorn
