#include "base/desktopentry_linux.h"

namespace talvorn {

std::string desktopExecQuoted(const std::string& path) {
  std::string q;
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$') q += "\\\\";
    if (c == '\\') q += "\\\\\\";
    if (c == '%') q += '%';
    q += c;
  }
  return q;
}

}  // namespace talvorn
