#include <filesystem>
#include <fstream>

#include "app/autostart.h"
#include "app/os.h"

namespace talvorn {
namespace fs = std::filesystem;

namespace {

fs::path entryPath() {
  return fs::path(fallbackBase()) / "autostart" / "talvorn.desktop";
}

// A path inside a double-quoted Exec argument: the desktop-entry rules escape " ` $ \ with a
// backslash, the string value doubles each backslash again, and % is doubled for field codes.
std::string execQuoted(const std::string& path) {
  std::string q;
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$') q += "\\\\";
    if (c == '\\') q += "\\\\\\";
    if (c == '%') q += '%';
    q += c;
  }
  return q;
}

}  // namespace

bool autostartOn() {
  std::error_code ec;
  return fs::is_regular_file(entryPath(), ec);
}

void setAutostart(bool on) {
  fs::path p = entryPath();
  std::error_code ec;
  if (!on) {
    fs::remove(p, ec);
    return;
  }
  std::string exe = exePath();
  if (exe.empty()) return;
  fs::create_directories(p.parent_path(), ec);
  std::string entry =
      "[Desktop Entry]\nType=Application\nName=TALVORN\nExec=" + autostartCommand(execQuoted(exe)) +
      "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  writeFileAtomic(p.string(), entry);
}

}  // namespace talvorn
