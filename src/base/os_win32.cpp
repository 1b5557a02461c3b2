/*
 * Windows implementation of the OS layer. Paths and values are UTF-8 in the core and UTF-16 at the
 * system calls, converted by widen and narrow at each call. Reads open files with
 * FILE_FLAG_OPEN_REPARSE_POINT and check the handle's type and attributes, so a link, junction,
 * pipe or device is refused. Writes that must survive a crash flush the file and then move it with
 * MOVEFILE_WRITE_THROUGH. handleOwner closes handles on every return, and processes start from a
 * command line built by quoteArg.
 */
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

#include "base/cmdline_win32.h"
#include "base/fspath.h"
#include "base/os.h"
#include "base/regularfile.h"
#include "base/utf16_win32.h"

namespace talvorn {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  // There are two passes: the first, with no buffer, returns the length in UTF-16 units, and the
  // second converts into a string of exactly that size. A failed conversion gives n of 0 and an
  // empty result.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  // The same two passes as widen, counting UTF-8 bytes.
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

namespace {
// When non-empty, exeDir returns this instead of the executable's real folder.
std::string testExeDir;

std::string readExePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    // A path that does not fit comes back truncated, with n equal to the buffer size, so the
    // buffer doubles (260, 520 and so on) and the call is tried again. Zero means failure and
    // yields an empty path.
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

// One argument as CommandLineToArgvW reads it back: quotes, and backslashes doubled before a quote.
std::wstring quoteArg(const std::wstring& a) {
  // An argument without blanks or quotes goes as is. An empty one is quoted, or it would vanish
  // from the command line.
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring q = L"\"";
  for (size_t i = 0;; ++i) {
    size_t slashes = 0;
    while (i < a.size() && a[i] == L'\\') ++i, ++slashes;
    if (i == a.size()) {
      q.append(slashes * 2, L'\\');
      break;
    }
    if (a[i] == L'"')
      q.append(slashes * 2 + 1, L'\\');
    else
      q.append(slashes, L'\\');
    q += a[i];
  }
  return q + L"\"";
}

std::wstring commandLine(const std::string& exe, const std::vector<std::string>& args) {
  // The executable is quoted too, because it becomes the child's argv[0].
  std::wstring cmd = quoteArg(widen(exe));
  for (const auto& a : args) cmd += L" " + quoteArg(widen(a));
  return cmd;
}

std::string exePath() {
  // Read once in a static local, so a later rename of the file does not change the answer.
  static const std::string path = readExePath();
  return path;
}

std::string exeDir() {
  if (!testExeDir.empty()) return testExeDir;
  std::string p = exePath();
  return p.empty() ? "." : u8str(u8path(p).parent_path());
}

void setExeDirForTest(const std::string& dir) {
  testExeDir = dir;
}

result<> spawnProcess(const std::string& exe, const std::vector<std::string>& args) {
  std::wstring cmd = commandLine(exe, args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Because the application name is given, no search is made through the command line's first
  // token. FALSE keeps this process's inheritable handles out of the child.
  if (!CreateProcessW(widen(exe).c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return fail("cannot start " + exe + ": error " + std::to_string(GetLastError()));
  // Both handles are closed at once; the child runs on and is never waited for.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

void exitNow(int status) {
  ExitProcess(static_cast<UINT>(status));
}

std::optional<std::string> envVar(const char* name) {
  std::wstring wname = widen(name);
  // The first call returns the size needed, including the terminator, and 0 for an unset variable.
  // The second returns the length without it, and the resize drops the terminator.
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), v.data(), n);
  v.resize(n);
  return narrow(v);
}

void setEnvVar(const char* name, const std::string& value) {
  SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
}

std::string fallbackBase() {
  // Empty when APPDATA is unset.
  return envVar("APPDATA").value_or("");
}

std::tm localNow() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  // This localtime_s takes the destination first and fills t in place.
  localtime_s(&t, &now);
  return t;
}

std::int64_t processId() {
  return GetCurrentProcessId();
}

namespace {

// Closes the handle on every way out.
struct handleOwner {
  HANDLE h;
  ~handleOwner() {
    // INVALID_HANDLE_VALUE means there is nothing to close.
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

std::string lastError() {
  // The numeric code must be read right after the failing call, because any later system call may
  // replace it.
  return "error " + std::to_string(GetLastError());
}

std::string randomName() {
  std::random_device rd;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%08x%08x", rd(), rd());
  return buf;
}

std::uint64_t wide(DWORD high, DWORD low) {
  // Joins the two 32-bit halves in which the system returns 64-bit values.
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

// Opens `path` for reading only when it is a file on disk: a link or junction is opened as itself and
// refused, a pipe or device is refused by its type, a folder does not open without backup semantics.
// Others may still rename or delete the file while it is read. The failure names the system's reason
// in words: a picked file's reaches the page.
result<HANDLE> openRegular(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
  HANDLE h =
      CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return fail("cannot open " + path + ": " +
                std::error_code(static_cast<int>(GetLastError()), std::system_category()).message());
  // GetFileType proves a disk file; the attributes then rule out folders and reparse points. The
  // same info supplies the size that callers use.
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    CloseHandle(h);
    return fail(path + " is not a regular file");
  }
  return h;
}

// Reads up to `limit` bytes from the current position.
result<std::string> readUpTo(HANDLE h, const std::string& path, std::size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    DWORD n = 0;
    // Each request is at most 64 KiB, so the DWORD cast cannot truncate.
    if (!ReadFile(h, buf, static_cast<DWORD>(std::min(sizeof buf, limit - out.size())), &n, nullptr))
      return fail("cannot read " + path + ": " + lastError());
    // ReadFile reports end of file as success with 0 bytes.
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// Temporary files that an earlier write left when it was cut short, beside the target.
void removeStaleTemps(const std::string& path) {
  WIN32_FIND_DATAW found;
  // The pattern matches only names that begin with the target's name plus .tmp-. The search
  // returns bare names, so each one is joined to the target's folder before it is deleted.
  HANDLE find = FindFirstFileW(widen(path + ".tmp-*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return;
  const std::filesystem::path folder = u8path(path).parent_path();
  do {
    // Folders are skipped, and deletion errors are ignored, so a temp still held open simply
    // stays.
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      DeleteFileW((folder / found.cFileName).wstring().c_str());
  } while (FindNextFileW(find, &found));
  FindClose(find);
}

}  // namespace

result<regularFile> regularFile::open(const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  auto h = openRegular(path, info);
  if (!h) return fail(h.error());
  // FILETIME counts 100 ns steps from 1601; the system clock seconds from 1970.
  const std::uint64_t ticks = wide(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
  // For example, ticks of 116444736000000000 give 0, which is the start of 1970.
  const auto modified = std::chrono::sys_seconds(
      std::chrono::seconds(static_cast<std::int64_t>(ticks / 10000000) - 11644473600LL));
  // The volume serial and file index identify the file itself; the handle travels as an integer in
  // h_.
  return regularFile(reinterpret_cast<std::intptr_t>(*h),
                     {info.dwVolumeSerialNumber, wide(info.nFileIndexHigh, info.nFileIndexLow)},
                     wide(info.nFileSizeHigh, info.nFileSizeLow), modified);
}

regularFile::~regularFile() {
  // As an integer, INVALID_HANDLE_VALUE is -1, so the check and the moved-from state agree.
  if (h_ != -1) CloseHandle(reinterpret_cast<HANDLE>(h_));
}

std::size_t regularFile::readAt(std::uint64_t offset, char* buf, std::size_t n) const {
  OVERLAPPED at{};
  // OVERLAPPED carries the 64-bit offset split into halves, so each read is positioned without a
  // separate seek.
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  // Requests are capped at 1 GiB, so a larger n gets a short read that the caller must continue.
  const DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
  // A failure reports 0 bytes, the same as end of file.
  if (!ReadFile(reinterpret_cast<HANDLE>(h_), buf, want, &got, &at)) return 0;
  return got;
}

result<> writeFileAtomic(const std::string& path, std::string_view bytes) {
  // This runs before the new temp is made, so it cannot delete the file this call writes.
  removeStaleTemps(path);
  // A new name each time, created only when nothing exists under it.
  std::string tmp;
  HANDLE f = INVALID_HANDLE_VALUE;
  // At most 8 names are tried; only ERROR_FILE_EXISTS leads to another name.
  for (int tries = 0; f == INVALID_HANDLE_VALUE && tries < 8; ++tries) {
    tmp = path + ".tmp-" + randomName();
    // Share mode 0 keeps others from opening the temp while it is written, and CREATE_NEW fails if
    // anything already exists under the name.
    f = CreateFileW(widen(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                    nullptr);
    if (f == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (f == INVALID_HANDLE_VALUE) return fail("cannot create " + tmp + ": " + lastError());
  DWORD written = 0;
  // There is one WriteFile call, and a short write counts as failure. FlushFileBuffers puts the
  // data on disk before the move makes it visible under the target's name.
  bool ok = WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
            written == bytes.size() && FlushFileBuffers(f);
  // The handle is closed before the move, because it was opened with no sharing.
  CloseHandle(f);
  if (!ok || !MoveFileExW(widen(tmp).c_str(), widen(path).c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // The error code is captured before DeleteFileW can replace it.
    std::string why = lastError();
    DeleteFileW(widen(tmp).c_str());
    return fail("cannot write " + path + ": " + why);
  }
  return {};
}

result<newFile> newFile::create(const std::string& path) {
  // Deleting first removes a link itself; CREATE_NEW then refuses anything put there meanwhile.
  if (!DeleteFileW(widen(path).c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
    return fail("cannot replace " + path + ": " + lastError());
  // With CREATE_NEW no existing file is opened. Share mode 0 keeps others out while the file is
  // written.
  HANDLE f = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (f == INVALID_HANDLE_VALUE) return fail("cannot create " + path + ": " + lastError());
  return newFile(path, reinterpret_cast<std::intptr_t>(f));
}

newFile::~newFile() {
  if (h_ != -1) CloseHandle(reinterpret_cast<HANDLE>(h_));
}

result<> newFile::write(std::string_view bytes) {
  for (size_t done = 0; done < bytes.size();) {
    DWORD n = 0;
    // Chunks of at most 1 GiB fit a DWORD, and a 0-byte write counts as failure, so the loop
    // cannot spin.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    if (!WriteFile(reinterpret_cast<HANDLE>(h_), bytes.data() + done, want, &n, nullptr) || n == 0)
      return fail("cannot write " + path_ + ": " + lastError());
    done += n;
  }
  return {};
}

result<> newFile::finish() {
  // h_ becomes -1 first, so the destructor never closes the handle again.
  HANDLE f = reinterpret_cast<HANDLE>(std::exchange(h_, -1));
  const bool flushed = FlushFileBuffers(f);
  // The error code is captured before CloseHandle can replace it.
  const std::string why = lastError();
  CloseHandle(f);
  if (!flushed) return fail("cannot write " + path_ + ": " + why);
  return {};
}

result<> renameDurable(const std::string& from, const std::string& to) {
  // MOVEFILE_WRITE_THROUGH makes the call return only once the move is on disk.
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail("cannot rename " + from + ": " + lastError());
  return {};
}

result<std::string> readFileLimited(const std::string& path, std::size_t maxBytes) {
  BY_HANDLE_FILE_INFORMATION info{};
  auto h = openRegular(path, info);
  if (!h) return fail(h.error());
  handleOwner owner{*h};
  const std::uint64_t size = wide(info.nFileSizeHigh, info.nFileSizeLow);
  // The size is checked before reading, so a file over the limit is refused without reading it.
  if (size > maxBytes) return fail(path + " is larger than expected");
  // One byte more than allowed tells a file that grew since it was opened.
  auto text = readUpTo(*h, path, maxBytes + 1);
  if (text && text->size() > maxBytes) return fail(path + " is larger than expected");
  return text;
}

result<std::string> readFileTail(const std::string& path, std::size_t maxBytes) {
  BY_HANDLE_FILE_INFORMATION info{};
  auto h = openRegular(path, info);
  if (!h) return fail(h.error());
  handleOwner owner{*h};
  const std::uint64_t size = wide(info.nFileSizeHigh, info.nFileSizeLow);
  const bool cut = size > maxBytes;
  LARGE_INTEGER at;
  // For size 1000 and maxBytes 100 this is offset 899. Without a cut, the pointer is set to 0 and
  // the whole file is read.
  at.QuadPart = cut ? static_cast<LONGLONG>(size - maxBytes - 1) : 0;
  if (!SetFilePointerEx(*h, at, nullptr, FILE_BEGIN)) return fail("cannot read " + path + ": " + lastError());
  auto text = readUpTo(*h, path, cut ? maxBytes + 1 : maxBytes);
  // The byte before the window tells whether the window begins at a line start; the line it ends is
  // left out with it.
  if (text && cut) {
    size_t nl = text->find('\n');
    // With no newline in the window, no line start lies within it, and the result is empty.
    text->erase(0, nl == std::string::npos ? text->size() : nl + 1);
  }
  return text;
}

result<> appendFile(const std::string& path, std::string_view bytes, std::uint64_t renewAbove) {
  const std::wstring wpath = widen(path);
  WIN32_FILE_ATTRIBUTE_DATA attrs;
  // Only a plain file past renewAbove is deleted, so OPEN_ALWAYS then makes a fresh empty one. A
  // folder or reparse point is left in place and refused below.
  if (GetFileAttributesExW(wpath.c_str(), GetFileExInfoStandard, &attrs) &&
      (attrs.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
      ((static_cast<std::uint64_t>(attrs.nFileSizeHigh) << 32) | attrs.nFileSizeLow) > renewAbove)
    DeleteFileW(wpath.c_str());
  // FILE_APPEND_DATA without plain write access makes every write land at the end of file.
  // OPEN_ALWAYS creates the file when it is missing.
  HANDLE h = CreateFileW(wpath.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail("cannot open " + path + ": " + lastError());
  handleOwner owner{h};
  BY_HANDLE_FILE_INFORMATION info{};
  // The same checks as openRegular, made on the handle that will be written.
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    return fail(path + " is not a regular file");
  DWORD written = 0;
  // There is one WriteFile call; a short write counts as failure rather than being continued.
  if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      written != bytes.size())
    return fail("cannot write " + path + ": " + lastError());
  return {};
}

// The folder's access list is left as inherited: the roaming application-data folder is the user's
// alone already. What is refused is a folder that is a link or junction to somewhere else.
result<> ensurePrivateDir(const std::string& dir) {
  std::error_code ec;
  // Errors here are ignored; the attribute check below decides the result.
  std::filesystem::create_directories(u8path(dir), ec);
  DWORD attrs = GetFileAttributesW(widen(dir).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return fail("cannot create " + dir + ": " + lastError());
  // A junction to another folder carries both attributes and is refused.
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return fail(dir + " is not a folder");
  return {};
}

}  // namespace talvorn
