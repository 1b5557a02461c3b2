/*
 * Lists running processes from /proc and measures the user's idle time through the X screen-saver
 * extension. executables() visits each all-digit /proc entry, takes the first NUL-terminated
 * argument of its cmdline and keeps that argument's file name. XssIdleClock opens its display
 * once, on the first idleFor call, and answers 0 whenever no display or extension is available.
 */
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "presence/presence_linux.h"

namespace talvorn {
namespace {

// Enough for any program's path; the rest of a long command line is not needed.
constexpr size_t cmdlineBytes = 4096;

// The first argument of process `pid`; empty for a kernel thread, a zombie or a process that is gone.
std::string firstArgument(const char* pid) {
  const std::string path = std::string("/proc/") + pid + "/cmdline";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "";
  std::string buf(cmdlineBytes, '\0');
  size_t got = 0;
  // Reads stop at the first NUL, at end of file, or once cmdlineBytes are in; a path longer than
  // that is cut.
  while (got < buf.size()) {
    const ssize_t n = read(fd, buf.data() + got, buf.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (std::memchr(buf.data(), '\0', got)) break;
  }
  close(fd);
  buf.resize(got);
  return buf.substr(0, buf.find('\0'));
}

}  // namespace

std::vector<std::string> ProcProcesses::executables() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc");
  if (!dir) return names;
  while (const dirent* e = readdir(dir)) {
    // Only names made wholly of digits are process directories; entries such as self are skipped.
    if (e->d_name[0] == '\0' || std::strspn(e->d_name, "0123456789") != std::strlen(e->d_name)) continue;
    std::string name = executableName(firstArgument(e->d_name));
    if (!name.empty()) names.push_back(std::move(name));
  }
  closedir(dir);
  return names;
}

XssIdleClock::~XssIdleClock() {
  if (display_) XCloseDisplay(display_);
}

std::chrono::milliseconds XssIdleClock::idleFor() {
  // tried_ makes the open happen once, so a failed open is not retried on later passes.
  if (!tried_) {
    tried_ = true;
    display_ = XOpenDisplay(name_.empty() ? nullptr : name_.c_str());
    int event = 0, error = 0;
    if (display_ && !XScreenSaverQueryExtension(display_, &event, &error)) {
      XCloseDisplay(display_);
      display_ = nullptr;
    }
  }
  if (!display_) return std::chrono::milliseconds(0);
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info) return std::chrono::milliseconds(0);
  const bool ok = XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), info) != 0;
  const std::chrono::milliseconds idle(ok ? info->idle : 0);
  XFree(info);
  return idle;
}

presencePorts platformPresencePorts() {
  return {std::make_unique<ProcProcesses>(), std::make_unique<XssIdleClock>(),
          std::make_unique<MprisNowPlaying>()};
}

}  // namespace talvorn
