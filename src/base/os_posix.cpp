#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/os.h"

extern char** environ;

namespace talvorn {
namespace fs = std::filesystem;

namespace {
std::string testExeDir;
}

std::string exePath() {
  static const std::string path = [] {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
  }();
  return path;
}

std::string exeDir() {
  if (!testExeDir.empty()) return testExeDir;
  std::string p = exePath();
  return p.empty() ? "." : fs::path(p).parent_path().string();
}

void setExeDirForTest(const std::string& dir) {
  testExeDir = dir;
}

result<> spawnProcess(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (int e = posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ); e != 0)
    return fail("cannot start " + exe + ": " + std::strerror(e));
  return {};
}

void exitNow(int status) {
  _exit(status);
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

result<> writeFileAtomic(const std::string& path, std::string_view bytes) {
  // One fixed name: a write killed half-way leaves at most one stray file, which the next write reuses.
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("cannot create " + tmp + ": " + std::strerror(errno));
  bool ok = true;
  for (size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    std::string why = std::strerror(errno);
    unlink(tmp.c_str());
    return fail("cannot write " + path + ": " + why);
  }
  // The rename itself survives a power loss only once the folder is flushed.
  int dir = open(fs::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return {};
}

}  // namespace talvorn
