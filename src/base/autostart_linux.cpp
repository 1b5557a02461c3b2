/*
 * Keeps the talvorn.desktop entry in the autostart folder under fallbackBase, and counts autostart
 * as on while that entry exists as a regular file. Turning it on writes the entry with an Exec of
 * the escaped program path plus --tray; turning it off deletes it.
 */
#include <filesystem>
#include <fstream>

#include "base/autostart.h"
#include "base/desktopentry_linux.h"
#include "base/os.h"

namespace talvorn {
namespace fs = std::filesystem;

namespace {

fs::path entryPath() {
  return fs::path(fallbackBase()) / "autostart" / "talvorn.desktop";
}

class XdgAutostart final : public Autostart {
 public:
  bool on() override {
    std::error_code ec;
    // Any error, such as an unreadable folder, counts as off.
    return fs::is_regular_file(entryPath(), ec);
  }

  result<> set(bool on) override {
    fs::path p = entryPath();
    std::error_code ec;
    if (!on) {
      // remove returns false with no error when the file is already gone, which counts as success.
      if (!fs::remove(p, ec) && ec) return fail("cannot remove " + p.string() + ": " + ec.message());
      return {};
    }
    std::string exe = exePath();
    if (exe.empty()) return fail("the program's path is unknown");
    // For example, /opt/a$b/talvorn becomes "/opt/a\$b/talvorn".
    auto program = desktopExecProgram(exe);
    if (!program) return fail(program.error());
    auto entry = desktopEntry({{"Type", "Application"},
                               {"Name", "TALVORN"},
                               {"Exec", *program + " --tray"},
                               {"Terminal", "false"},
                               {"X-GNOME-Autostart-enabled", "true"}});
    if (!entry) return fail(entry.error());
    fs::create_directories(p.parent_path(), ec);
    return writeFileAtomic(p.string(), *entry);
  }
};

}  // namespace

std::unique_ptr<Autostart> platformAutostart() {
  return std::make_unique<XdgAutostart>();
}

}  // namespace talvorn
