#pragma once
// What the application core needs of the operating system. One implementation per platform
// (os_linux.cpp, os_win.cpp); the rest of the core stays free of OS headers.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace talvorn {

// The folder that holds the running executable; "." when its path cannot be found.
std::string exeDir();
// The per-user folder the data directory falls back to: APPDATA on Windows, the XDG config home
// ($XDG_CONFIG_HOME, else ~/.config) on Linux.
std::string fallbackBase();
// The running executable's full path; empty when it cannot be found.
std::string exePath();
// The value of an environment variable, or nothing when it is unset.
std::optional<std::string> envVar(const char* name);
// Sets an environment variable of this process (replacing an inherited value); children inherit it.
void setEnvVar(const char* name, const std::string& value);
// The calendar time now, in the local time zone.
std::tm localNow();
// This process's id.
std::int64_t processId();

// Replaces `path` with `bytes` so that a crash at any moment leaves either the old or the new
// content: `path` + ".tmp" in the same folder, flushed to disk, then renamed over the target.
bool writeFileAtomic(const std::string& path, std::string_view bytes);

// Error message box, caption "TALVORN", right-aligned right-to-left text, OK only; returns when closed.
void msgBox(const std::string& text);
// Opens a web address or a folder with the desktop's default handler; the outcome is ignored.
void openURL(const std::string& target);

}  // namespace talvorn
