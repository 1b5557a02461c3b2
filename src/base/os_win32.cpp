#include <windows.h>

#include <filesystem>

#include "base/fspath.h"
#include "base/os.h"
#include "base/utf16_win32.h"

namespace talvorn {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

namespace {
std::string testExeDir;

std::string readExePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

// One argument as CommandLineToArgvW reads it back: quotes, and backslashes doubled before a quote.
std::wstring quoteArg(const std::wstring& a) {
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
}  // namespace

std::string exePath() {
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
  std::wstring cmd = quoteArg(widen(exe));
  for (const auto& a : args) cmd += L" " + quoteArg(widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(widen(exe).c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return fail("cannot start " + exe + ": error " + std::to_string(GetLastError()));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

void exitNow(int status) {
  ExitProcess(static_cast<UINT>(status));
}

std::optional<std::string> envVar(const char* name) {
  std::wstring wname = widen(name);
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
  return envVar("APPDATA").value_or("");
}

std::tm localNow() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_s(&t, &now);
  return t;
}

std::int64_t processId() {
  return GetCurrentProcessId();
}

result<> writeFileAtomic(const std::string& path, std::string_view bytes) {
  std::wstring target = widen(path);
  // One fixed name: a write killed half-way leaves at most one stray file, which the next write reuses.
  std::wstring tmp = target + L".tmp";
  HANDLE f =
      CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE)
    return fail("cannot create " + path + ".tmp: error " + std::to_string(GetLastError()));
  DWORD written = 0;
  bool ok = WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
            written == bytes.size() && FlushFileBuffers(f);
  CloseHandle(f);
  if (!ok || !MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD why = GetLastError();
    DeleteFileW(tmp.c_str());
    return fail("cannot write " + path + ": error " + std::to_string(why));
  }
  return {};
}

}  // namespace talvorn
