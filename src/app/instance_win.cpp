/*
 * Implements the single-instance port on Windows. acquire creates a named mutex and fails when
 * some other process created it first; the handle stays in mutex_ so the name stays taken for as
 * long as this process lives. A second instance calls forward, which walks the top-level windows
 * of the expected class and title and keeps the first one whose process runs an executable of the
 * same file name. It then lets that process take the foreground and sends it the link. In the
 * running instance, window messages reach handOff, which calls the callback that serve stored, or
 * drops the link once stopServing has cleared it.
 */
#include "app/instance_win.h"

#include <windows.h>

#include <iterator>

#include "app/deeplink_win.h"
#include "base/os.h"
#include "base/startlog.h"
#include "base/utf16_win32.h"

namespace talvorn {

WinInstance::~WinInstance() {
  if (mutex_) CloseHandle(mutex_);
}

bool WinInstance::waitForExit(std::int64_t pid, std::chrono::milliseconds limit) {
  HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!p) return false;
  WaitForSingleObject(p, static_cast<DWORD>(limit.count()));
  CloseHandle(p);
  return true;
}

void WinInstance::sleep(std::chrono::milliseconds d) {
  Sleep(static_cast<DWORD>(d.count()));
}

bool WinInstance::acquire() {
  HANDLE m = CreateMutexW(nullptr, FALSE, L"Local\\TALVORN-desktop");
  if (!m) return false;
  // CreateMutexW hands back a handle to the existing mutex in this case, so the handle is closed
  // here and this process holds nothing of the other instance's name.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(m);
    return false;
  }
  mutex_ = m;
  return true;
}

namespace {

// The file name of a path, in lower case.
std::wstring fileNameOf(const std::wstring& path) {
  // When there is no separator, find_last_of gives npos, and npos + 1 wraps to 0, so a bare name
  // is kept whole. Lowering the case lets names that differ only in case compare equal.
  std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
  CharLowerBuffW(name.data(), static_cast<DWORD>(name.size()));
  return name;
}

// Whether the window's process runs an executable of this program's name: a window of another
// program may carry the same class and title.
bool ownProgramsWindow(HWND w) {
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!p) return false;
  wchar_t path[MAX_PATH * 4];
  DWORD size = static_cast<DWORD>(std::size(path));
  const bool read = QueryFullProcessImageNameW(p, 0, path, &size) != 0;
  CloseHandle(p);
  // The pid check keeps a window of this very process from counting as the running instance.
  return read && pid != GetCurrentProcessId() &&
         fileNameOf(std::wstring(path, size)) == fileNameOf(widen(exePath()));
}

}  // namespace

bool WinInstance::forward(const std::string& link) {
  HWND w = nullptr;
  while ((w = FindWindowExW(nullptr, w, L"webview", L"TALVORN")))
    if (ownProgramsWindow(w)) break;
  if (!w) return false;
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  AllowSetForegroundWindow(pid);  // the running instance brings its window forward itself
  if (!sendLinkTo(w, link)) {
    startLog(link.empty() ? "the running instance did not answer"
                          : "link lost: the running instance did not answer");
    return false;
  }
  return true;
}

void WinInstance::serve(forwardFn onForward) {
  std::lock_guard lock(mu_);
  onForward_ = std::move(onForward);
}

void WinInstance::stopServing() {
  std::lock_guard lock(mu_);
  onForward_ = nullptr;
}

void WinInstance::handOff(const std::string& link) {
  // The callback is copied under the lock and called outside it, so serve or stopServing on
  // another thread never waits on a running callback. The second argument is passed empty.
  forwardFn f;
  {
    std::lock_guard lock(mu_);
    f = onForward_;
  }
  if (f) f(link, "");
}

}  // namespace talvorn
