#include "presence/presence_win.h"

#include <windows.h>

#include <tlhelp32.h>

#include <cwchar>
#include <functional>
#include <set>

#include "base/utf16_win32.h"

namespace talvorn {
namespace {

// Calls `each` with the id and executable name of every process in the snapshot's order; nothing
// when no snapshot can be taken.
void walkProcesses(const std::function<void(DWORD, std::string)>& each) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    const size_t n = wcsnlen(e.szExeFile, sizeof e.szExeFile / sizeof e.szExeFile[0]);
    each(e.th32ProcessID, narrow(std::wstring_view(e.szExeFile, n)));
  }
  CloseHandle(snap);
}

struct titleSearch {
  std::set<DWORD> pids;
  std::string track;
};

BOOL CALLBACK spotifyWindow(HWND w, LPARAM param) {
  auto* s = reinterpret_cast<titleSearch*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  if (!s->pids.count(pid)) return TRUE;
  wchar_t title[512];
  const int n = GetWindowTextW(w, title, 512);
  try {
    // A title cut inside a surrogate pair ends in U+FFFD, never in half a character.
    s->track = spotifyTrackTitle(narrow(std::wstring_view(title, n > 0 ? static_cast<size_t>(n) : 0)));
  } catch (...) {
    return FALSE;  // nothing may unwind through the system's enumeration
  }
  return s->track.empty();
}

}  // namespace

std::vector<std::string> ToolhelpProcesses::executables() {
  std::vector<std::string> names;
  walkProcesses([&names](DWORD, std::string name) { names.push_back(std::move(name)); });
  return names;
}

std::chrono::milliseconds LastInputClock::idleFor() {
  LASTINPUTINFO last{};
  last.cbSize = sizeof last;
  if (!GetLastInputInfo(&last)) return std::chrono::milliseconds(0);
  return ticksBetween(last.dwTime, GetTickCount());
}

std::string SpotifyWindows::nowPlaying() {
  titleSearch s;
  walkProcesses([&s](DWORD pid, const std::string& name) {
    if (isSpotifyExe(name)) s.pids.insert(pid);
  });
  if (s.pids.empty()) return "";
  EnumWindows(spotifyWindow, reinterpret_cast<LPARAM>(&s));
  return s.track;
}

presencePorts platformPresencePorts() {
  return {std::make_unique<ToolhelpProcesses>(), std::make_unique<LastInputClock>(),
          std::make_unique<SpotifyWindows>()};
}

}  // namespace talvorn
