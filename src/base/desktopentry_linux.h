#pragma once
// Desktop entry files (the freedesktop.org format that autostart and URL handlers are written in).
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace talvorn {

// A program's path as the first word of an Exec value: in double quotes, with " ` $ \ escaped by a
// backslash and % doubled so that it is no field code. A path the format cannot hold fails: one with an
// equals sign, which no Exec program may have.
result<std::string> desktopExecProgram(const std::string& path);

// The text of a desktop entry: the "[Desktop Entry]" group with one line per key, each value written as
// a string value (a backslash doubled, a leading space as \s). A value with a line break or any other
// control character, or that is not UTF-8, cannot be written: then the whole entry fails, naming the key.
result<std::string> desktopEntry(const std::vector<std::pair<std::string, std::string>>& keys);

}  // namespace talvorn
