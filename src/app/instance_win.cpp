#include "app/instance_win.h"

#include <windows.h>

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
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(m);
    return false;
  }
  mutex_ = m;
  return true;
}

bool WinInstance::forward(const std::string&) {
  HWND w = FindWindowW(nullptr, L"TALVORN");
  if (!w) return false;
  ShowWindow(w, SW_RESTORE);
  SetForegroundWindow(w);
  return true;
}

}  // namespace talvorn
