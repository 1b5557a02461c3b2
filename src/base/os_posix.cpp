/*
 * POSIX implementation of the OS layer: where the executable lives, environment variables,
 * starting and ending processes, and careful file reads and writes. Each file operation opens a
 * descriptor with O_CLOEXEC and, where a planted link matters, O_NOFOLLOW. It then checks the
 * opened object with fstat rather than the name, so the file that was checked is the one that is
 * used. Reads go through openRegular and readUpTo, with fdOwner closing the descriptor on every
 * return. Writes meant to survive a crash end with fsync of the file and then of its folder.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "base/os.h"
#include "base/regularfile.h"

// The current environment block, which setenv updates. It is handed to posix_spawn so the child
// inherits variables set with setEnvVar.
extern char** environ;

namespace talvorn {
namespace fs = std::filesystem;

namespace {
// When non-empty, exeDir returns this instead of the executable's real folder; it is a plain
// global read without a lock.
std::string testExeDir;
}

std::string exePath() {
  // The static local is set up once, at the first call, so a later rename of the file leaves the
  // answer unchanged. An unreadable link gives an empty string.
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
  // For example, /opt/app/bin/app gives /opt/app/bin.
  return p.empty() ? "." : fs::path(p).parent_path().string();
}

void setExeDirForTest(const std::string& dir) {
  testExeDir = dir;
}

result<> spawnProcess(const std::string& exe, const std::vector<std::string>& args) {
  // posix_spawn declares argv as an array of char* const, hence the const_cast. argv[0] is the
  // executable path, and the array must end with a null pointer.
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself rather than setting errno, so e is what strerror
  // describes. The pid is not kept, and the child is never waited for.
  if (int e = posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ); e != 0)
    return fail("cannot start " + exe + ": " + std::strerror(e));
  return {};
}

void exitNow(int status) {
  // _exit skips atexit handlers, static destructors and stdio flushing.
  _exit(status);
}

std::optional<std::string> envVar(const char* name) {
  // getenv gives null only for an unset variable; a variable set to an empty value yields an empty
  // string, not nothing.
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void setEnvVar(const char* name, const std::string& value) {
  // The final 1 makes setenv overwrite an existing value.
  setenv(name, value.c_str(), 1);
}

std::string fallbackBase() {
  // A set but empty XDG_CONFIG_HOME counts as unset. If HOME is unset too, the result is
  // ./.config, relative to the working folder.
  if (auto x = envVar("XDG_CONFIG_HOME"); x && !x->empty()) return *x;
  return (fs::path(envVar("HOME").value_or(".")) / ".config").string();
}

std::tm localNow() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  // localtime_r fills t instead of a shared static buffer, so concurrent calls do not clash.
  localtime_r(&now, &t);
  return t;
}

std::int64_t processId() {
  return getpid();
}

namespace {

// Closes the descriptor on every way out.
struct fdOwner {
  // Negative means there is nothing to close.
  int fd;
  ~fdOwner() {
    if (fd >= 0) close(fd);
  }
};

std::string errnoText() {
  return std::strerror(errno);
}

// Opens `path` for reading only when it is a regular file; O_NONBLOCK keeps a pipe from holding the
// open, O_NOFOLLOW refuses a link.
result<int> openRegular(const std::string& path, struct stat& st) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail("cannot open " + path + ": " + errnoText());
  // Checking with fstat on the open descriptor, not stat on the name, means a name swapped after
  // the open cannot change what is read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return fail(path + " is not a regular file");
  }
  return fd;
}

// Reads up to `limit` bytes from the current position.
result<std::string> readUpTo(int fd, const std::string& path, std::size_t limit) {
  std::string out;
  // Each read asks for no more than what is left below limit, so out never grows past limit.
  char buf[65536];
  while (out.size() < limit) {
    ssize_t n = read(fd, buf, std::min(sizeof buf, limit - out.size()));
    // A signal interrupting read is retried, not reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot read " + path + ": " + errnoText());
    // Zero is end of file, which may come before limit.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string randomName() {
  std::random_device rd;
  char buf[17];
  // Two 32-bit draws printed as 16 hex digits; the 17-byte buffer holds them plus the terminator.
  std::snprintf(buf, sizeof buf, "%08x%08x", rd(), rd());
  return buf;
}

// Temporary files that an earlier write left when it was cut short: ours, regular, beside the target.
void removeStaleTemps(const fs::path& folder, const std::string& prefix) {
  std::error_code ec;
  // An error while listing just ends the loop, so cleanup never fails the write. An empty folder
  // means the path had no folder part, so the working folder is searched.
  for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path& p = it->path();
    // rfind at position 0 tests that the name starts with the prefix, e.g. settings.json.tmp-.
    if (p.filename().string().rfind(prefix, 0) != 0) continue;
    struct stat st;
    // lstat judges a link by itself, so a link named like a temp file is left alone. Only regular
    // files owned by this effective user are unlinked.
    if (lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) unlink(p.c_str());
  }
}

}  // namespace

result<regularFile> regularFile::open(const std::string& path) {
  struct stat st;
  auto fd = openRegular(path, st);
  if (!fd) return fail(fd.error());
  // The device and inode pair identifies the file itself. Size and modification time come from the
  // same fstat that proved it regular.
  return regularFile(*fd, {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
                     static_cast<std::uint64_t>(st.st_size),
                     std::chrono::sys_seconds(std::chrono::seconds(st.st_mtime)));
}

regularFile::~regularFile() {
  if (h_ >= 0) close(static_cast<int>(h_));
}

std::size_t regularFile::readAt(std::uint64_t offset, char* buf, std::size_t n) const {
  ssize_t r;
  // pread reads at an absolute offset without moving the file position.
  do r = pread(static_cast<int>(h_), buf, n, static_cast<off_t>(offset));
  while (r < 0 && errno == EINTR);
  // An error and end of file both come back as 0 bytes.
  return r > 0 ? static_cast<std::size_t>(r) : 0;
}

result<> writeFileAtomic(const std::string& path, std::string_view bytes) {
  const fs::path target(path);
  const std::string prefix = target.filename().string() + ".tmp-";
  // This runs before the new temp exists, so it cannot remove the file this call is about to
  // write.
  removeStaleTemps(target.parent_path(), prefix);
  // A new name each time, created exclusively: nothing planted under it is followed or reused.
  std::string tmp;
  int fd = -1;
  // Up to 8 names are tried. Only a name clash (EEXIST) moves on to the next name; any other error
  // stops at once.
  for (int tries = 0; fd < 0 && tries < 8; ++tries) {
    tmp = path + ".tmp-" + randomName();
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail("cannot create " + tmp + ": " + errnoText());
  bool ok = true;
  // Writes may be partial, so the loop goes on from done. A 0-byte write counts as failure, so the
  // loop cannot spin.
  for (size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // fsync comes before the rename. Otherwise a crash could leave the target's name pointing at
  // content not yet on disk.
  ok = ok && fsync(fd) == 0;
  // close runs even when ok is already false, so the descriptor is released on every path.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    // errno is read before unlink, which could overwrite it.
    std::string why = errnoText();
    unlink(tmp.c_str());
    return fail("cannot write " + path + ": " + why);
  }
  // The rename itself survives a power loss only once the folder is flushed.
  int dir = open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                 O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failing to open or flush the folder is ignored here: the rename has already taken place.
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return {};
}

result<newFile> newFile::create(const std::string& path) {
  // ENOENT is the normal case when nothing is there yet. O_EXCL below fails if something reappears
  // under the name between the unlink and the open.
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail("cannot replace " + path + ": " + errnoText());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot create " + path + ": " + errnoText());
  return newFile(path, fd);
}

newFile::~newFile() {
  if (h_ >= 0) close(static_cast<int>(h_));
}

result<> newFile::write(std::string_view bytes) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(static_cast<int>(h_), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cannot write " + path_ + ": " + errnoText());
    done += static_cast<size_t>(n);
  }
  return {};
}

result<> newFile::finish() {
  // h_ becomes -1 first, so the destructor never closes the descriptor a second time.
  const int fd = static_cast<int>(std::exchange(h_, -1));
  const bool synced = fsync(fd) == 0;
  // errno is captured right after fsync. If fsync succeeded, the close error is reported instead.
  const std::string why = errnoText();
  if (close(fd) != 0 || !synced) return fail("cannot write " + path_ + ": " + (synced ? errnoText() : why));
  return {};
}

result<> renameDurable(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return fail("cannot rename " + from + ": " + errnoText());
  const fs::path folder = fs::path(to).parent_path();
  // Here, failing to open or flush the folder fails the call, because the rename's survival is
  // what the caller asked for.
  int dir = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail("cannot open " + folder.string() + ": " + errnoText());
  fdOwner owner{dir};
  if (fsync(dir) != 0) return fail("cannot flush " + folder.string() + ": " + errnoText());
  return {};
}

result<std::string> readFileLimited(const std::string& path, std::size_t maxBytes) {
  struct stat st;
  auto fd = openRegular(path, st);
  if (!fd) return fail(fd.error());
  fdOwner owner{*fd};
  // The size is checked before reading, so a file over the limit is refused without reading it.
  if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) return fail(path + " is larger than expected");
  // One byte more than allowed tells a file that grew since fstat.
  auto text = readUpTo(*fd, path, maxBytes + 1);
  // For example, with maxBytes 100, asking for 101 and getting 101 means the file grew past the
  // limit.
  if (text && text->size() > maxBytes) return fail(path + " is larger than expected");
  return text;
}

result<std::string> readFileTail(const std::string& path, std::size_t maxBytes) {
  struct stat st;
  auto fd = openRegular(path, st);
  if (!fd) return fail(fd.error());
  fdOwner owner{*fd};
  const bool cut = static_cast<std::uintmax_t>(st.st_size) > maxBytes;
  // This seeks one byte before the last maxBytes. For size 1000 and maxBytes 100 that is offset
  // 899, and 101 bytes are read.
  if (cut && lseek(*fd, st.st_size - static_cast<off_t>(maxBytes) - 1, SEEK_SET) < 0)
    return fail("cannot read " + path + ": " + errnoText());
  auto text = readUpTo(*fd, path, cut ? maxBytes + 1 : maxBytes);
  // The byte before the window tells whether the window begins at a line start; the line it ends is
  // left out with it.
  if (text && cut) {
    size_t nl = text->find('\n');
    // With no newline in the window, no line start lies within it, so the whole text is dropped
    // and the result is empty.
    text->erase(0, nl == std::string::npos ? text->size() : nl + 1);
  }
  return text;
}

result<> appendFile(const std::string& path, std::string_view bytes, std::uint64_t renewAbove) {
  // O_APPEND puts each write at the current end of file, and O_NONBLOCK keeps a FIFO from blocking
  // the open.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot open " + path + ": " + errnoText());
  fdOwner owner{fd};
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(path + " is not a regular file");
  // Past renewAbove the file is emptied in place, so the same descriptor then appends from offset
  // 0.
  if (static_cast<std::uint64_t>(st.st_size) > renewAbove && ftruncate(fd, 0) != 0)
    return fail("cannot renew " + path + ": " + errnoText());
  ssize_t n;
  do n = write(fd, bytes.data(), bytes.size());
  while (n < 0 && errno == EINTR);
  // There is one write call; a short write counts as failure rather than being continued.
  if (n != static_cast<ssize_t>(bytes.size())) return fail("cannot write " + path + ": " + errnoText());
  return {};
}

result<> ensurePrivateDir(const std::string& dir) {
  std::error_code ec;
  fs::path p(dir);
  // Parents are made with default permissions and their errors are ignored. Only the last folder
  // is created 0700 and checked.
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  // EEXIST lets an existing folder through to the checks below.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("cannot create " + dir + ": " + errnoText());
  // O_DIRECTORY together with O_NOFOLLOW fails for a link or a non-folder.
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(dir + " is not a folder: " + errnoText());
  fdOwner owner{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) return fail("cannot inspect " + dir + ": " + errnoText());
  if (st.st_uid != geteuid()) return fail(dir + " belongs to another user");
  // The group and other bits (077) are dropped and the owner bits kept; for example, 0755 becomes
  // 0700.
  if ((st.st_mode & 077) != 0 && fchmod(fd, st.st_mode & 0700) != 0)
    return fail("cannot make " + dir + " private: " + errnoText());
  return {};
}

}  // namespace talvorn
