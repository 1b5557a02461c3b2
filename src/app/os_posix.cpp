/*
 * POSIX versions of the core's OS functions. The executable path comes from the /proc/self/exe
 * link, and environment reads and writes go through getenv and setenv. writeFileAtomic writes a
 * temporary file beside the target, syncs it, renames it over the target, then syncs the folder.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/os.h"

namespace talvorn {
namespace fs = std::filesystem;

std::string exePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? "" : p.string();
}

std::string exeDir() {
  std::string p = exePath();
  return p.empty() ? "." : fs::path(p).parent_path().string();
}

std::optional<std::string> envVar(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void setEnvVar(const char* name, const std::string& value) {
  setenv(name, value.c_str(), 1);
}

std::string fallbackBase() {
  if (auto x = envVar("XDG_CONFIG_HOME"); x && !x->empty()) return *x;
  return (fs::path(envVar("HOME").value_or(".")) / ".config").string();
}

std::tm localNow() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return t;
}

std::int64_t processId() {
  return getpid();
}

bool writeFileAtomic(const std::string& path, std::string_view bytes) {
  // One fixed name: a write killed half-way leaves at most one stray file, which the next write reuses.
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  // write may take only part of the buffer, so the loop advances by what was taken. EINTR repeats
  // the call; an error or a zero-byte write ends the loop with failure.
  for (size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  // close runs even after a failed write, so the descriptor does not outlive the call, and its
  // result still counts toward ok.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  // The rename itself survives a power loss only once the folder is flushed.
  int dir = open(fs::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

}  // namespace talvorn
