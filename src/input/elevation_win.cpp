/*
 * Windows side of the elevation watch and relaunch. It finds the foreground window's process,
 * opens it with limited query rights to read its image name and token elevation, and can start the
 * program again through the shell's "runas" verb.
 */
#include "input/elevation_win.h"

#include <windows.h>

#include <shellapi.h>

#include "base/utf16_win32.h"

namespace talvorn {
namespace {

// A token that cannot even be opened for a query belongs to a process above us: elevated.
bool tokenElevated(HANDLE process) {
  HANDLE token = nullptr;
  // Any failure other than access denied counts as not elevated.
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return GetLastError() == ERROR_ACCESS_DENIED;
  TOKEN_ELEVATION e{};
  DWORD size = 0;
  // Elevated only when the query succeeds and the flag is set; the token is closed on both paths.
  const bool elevated = GetTokenInformation(token, TokenElevation, &e, sizeof e, &size) && e.TokenIsElevated;
  CloseHandle(token);
  return elevated;
}

}  // namespace

std::uint32_t WinForeground::foregroundProcess() {
  HWND w = GetForegroundWindow();
  if (!w) return 0;
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  return pid;
}

ForegroundProcesses::procInfo WinForeground::procElevated(std::uint32_t pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return {};
  procInfo p;
  wchar_t path[MAX_PATH];
  DWORD size = MAX_PATH;
  if (QueryFullProcessImageNameW(h, 0, path, &size)) {
    // On success size holds the count of characters written, without the terminator.
    const std::wstring full(path, size);
    // With no separator, find_last_of gives npos and npos + 1 wraps to 0, so the whole path is
    // taken as the name.
    p.name = narrow(full.substr(full.find_last_of(L"\\/") + 1));
  }
  p.elevated = tokenElevated(h);
  CloseHandle(h);
  return p;
}

bool selfElevated() {
  return tokenElevated(GetCurrentProcess());
}

bool shellRunas(const std::string& exe, const std::vector<std::string>& args) {
  const std::wstring file = widen(exe);
  const std::wstring parameters = widen(relaunchParameters(args, GetCurrentProcessId()));
  const std::wstring folder = file.substr(0, file.find_last_of(L"\\/"));
  const auto r = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"runas", file.c_str(), parameters.c_str(), folder.c_str(), SW_SHOWNORMAL));
  // ShellExecuteW reports success with a value above 32.
  return r > 32;
}

}  // namespace talvorn
