#pragma once
// What the application core needs of the operating system. One implementation per platform
// (os_linux.cpp, os_win.cpp); the rest of the core stays free of OS headers.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace talvorn {

// The folder that holds the running executable; "." when its path cannot be found.
std::string exeDir();
// Tests give each case its own program folder (start log, settings, server.txt); the product never
// calls it. Call it before any other thread runs.
void setExeDirForTest(const std::string& dir);
// The per-user folder the data directory falls back to: APPDATA on Windows, the XDG config home
// ($XDG_CONFIG_HOME, else ~/.config) on Linux.
std::string fallbackBase();
// The running executable's full path, read at the first call (the entry point makes it): a
// self-update or a package upgrade that renames the file later does not change the answer, so a
// restart starts the program that was installed. Empty when it cannot be found.
std::string exePath();
// The value of an environment variable, or nothing when it is unset.
std::optional<std::string> envVar(const char* name);
// Sets an environment variable of this process (replacing an inherited value); children inherit it.
void setEnvVar(const char* name, const std::string& value);
// The calendar time now, in the local time zone.
std::tm localNow();
// This process's id.
std::int64_t processId();

// A file written piece by piece. Whatever was under the name (a file, a link) is removed first and
// never followed; the new file is the user's alone and reaches the disk in finish().
class newFile {
 public:
  static result<newFile> create(const std::string& path);
  newFile(newFile&& o) noexcept : path_(std::move(o.path_)), h_(std::exchange(o.h_, -1)) {}
  newFile& operator=(newFile&&) = delete;
  ~newFile();
  result<> write(std::string_view bytes);
  // Flushes the content to the disk and closes the file.
  result<> finish();

 private:
  newFile(std::string path, std::intptr_t h) : path_(std::move(path)), h_(h) {}
  std::string path_;
  std::intptr_t h_;  // the descriptor or handle; -1 once closed
};

// Replaces `path` with `bytes` so that a crash at any moment leaves either the old or the new
// content: a new file of the user's alone, `path` + ".tmp-" + a random name in the same folder, flushed
// to disk, then renamed over the target. Temporary files of earlier writes that were cut short are
// removed first. A link planted under any of these names is never followed.
result<> writeFileAtomic(const std::string& path, std::string_view bytes);

// Renames `from` to `to`, replacing a file there, and makes the new name survive a power loss before
// returning (the folder is flushed on Linux; the move is written through on Windows). A running
// executable may be renamed this way.
result<> renameDurable(const std::string& from, const std::string& to);

// The content of `path` when it is a regular file of at most `maxBytes` bytes. A link, a pipe, a
// device or a folder is refused without waiting on it; a larger file is refused without reading it.
result<std::string> readFileLimited(const std::string& path, std::size_t maxBytes);
// The end of the regular file `path`: at most its last `maxBytes` bytes, beginning at a line start
// (a line cut by the limit is left out). Refuses what readFileLimited refuses, except the size.
result<std::string> readFileTail(const std::string& path, std::size_t maxBytes);

// Appends `bytes` to the regular file `path` in one write, creating it for the user alone; a file
// larger than `renewAbove` bytes is emptied first. A link, a pipe or a device is refused.
result<> appendFile(const std::string& path, std::string_view bytes, std::uint64_t renewAbove);

// Makes `dir` (and missing parents) a folder of the user's alone: a new one is created for the owner
// only and an own one is narrowed to that. Fails for a link, a non-folder, a folder of another user or
// one that others may still write to.
result<> ensurePrivateDir(const std::string& dir);

// Starts `exe` with `args` (not through a shell), without waiting for it.
result<> spawnProcess(const std::string& exe, const std::vector<std::string>& args);
// Ends the process at once with `status`, without running destructors or exit handlers.
[[noreturn]] void exitNow(int status);

}  // namespace talvorn
