#include <filesystem>
#include <fstream>

#include "base/autostart.h"
#include "base/os.h"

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

class XdgAutostart final : public Autostart {
 public:
  bool on() override {
    std::error_code ec;
    return fs::is_regular_file(entryPath(), ec);
  }

  result<> set(bool on) override {
    fs::path p = entryPath();
    std::error_code ec;
    if (!on) {
      if (!fs::remove(p, ec) && ec) return fail("cannot remove " + p.string() + ": " + ec.message());
      return {};
    }
    std::string exe = exePath();
    if (exe.empty()) return fail("the program's path is unknown");
    fs::create_directories(p.parent_path(), ec);
    std::string entry =
        "[Desktop Entry]\nType=Application\nName=TALVORN\nExec=" + autostartCommand(execQuoted(exe)) +
        "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    return writeFileAtomic(p.string(), entry);
  }
};

}  // namespace

std::unique_ptr<Autostart> platformAutostart() {
  return std::make_unique<XdgAutostart>();
}

}  // namespace talvorn
