/*
 * Windows versions of the core's OS functions, with UTF-8 strings at the interface and UTF-16
 * toward Win32. widen and narrow convert between the two. exePath and envVar size their buffers
 * before reading. writeFileAtomic writes a temporary file, flushes it and moves it over the target
 * with write-through.
 */
#include <windows.h>

#include <filesystem>

#include "app/fspath.h"
#include "app/os.h"
#include "app/utf16_win32.h"

namespace talvorn {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  // The first call, with no buffer, returns the needed length in UTF-16 units; the second fills
  // exactly that many units.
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

std::string exePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    // A path cut short makes the call return the full buffer size, so n < size means the path is
    // complete. Otherwise the buffer doubles (260, 520, 1040 and so on) and the call runs again.
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

std::string exeDir() {
  std::string p = exePath();
  return p.empty() ? "." : u8str(u8path(p).parent_path());
}

std::optional<std::string> envVar(const char* name) {
  std::wstring wname = widen(name);
  // Without a buffer the call returns the length including the terminating NUL. The second call
  // returns the length without it, so the resize drops the NUL.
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
  // An unset APPDATA gives an empty string.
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

bool writeFileAtomic(const std::string& path, std::string_view bytes) {
  std::wstring target = widen(path);
  // One fixed name: a write killed half-way leaves at most one stray file, which the next write reuses.
  std::wstring tmp = target + L".tmp";
  HANDLE f =
      CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
            written == bytes.size() && FlushFileBuffers(f);
  CloseHandle(f);
  // The handle is closed before the move because the file was opened with no sharing.
  if (!ok || !MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DeleteFileW(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace talvorn
