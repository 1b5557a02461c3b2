/*
 * Shows the program's message boxes and hands addresses to the Windows shell's "open" verb.
 * askYesNo blocks in a modal box on the calling thread while a watcher thread checks the cancel
 * test every 100 ms. Once the test says yes, the watcher posts a No command to each window of that
 * thread. When the box returns, the watcher is stopped and joined before the answer is read.
 */
#include "app/shell_win.h"

#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/utf16_win32.h"

namespace talvorn {

void WinShell::msgBox(const std::string& text) {
  MessageBoxW(nullptr, widen(text).c_str(), L"TALVORN", MB_ICONERROR | MB_RIGHT | MB_RTLREADING);
}

bool WinShell::askYesNo(const std::string& text, const std::function<bool()>& cancelled) {
  // The box runs its own loop on this thread; a watcher answers No for it when the program ends.
  const DWORD self = GetCurrentThreadId();
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  std::thread watcher([&] {
    std::unique_lock lock(mu);
    while (!closed) {
      if (cancelled()) {
        EnumThreadWindows(
            self,
            [](HWND w, LPARAM) -> BOOL {
              PostMessageW(w, WM_COMMAND, IDNO, 0);
              return TRUE;
            },
            0);
      }
      // The lock is released while waiting, so the main thread can set closed; notify_all cuts the
      // wait short instead of leaving it to the full 100 ms.
      cv.wait_for(lock, std::chrono::milliseconds(100));
    }
  });
  const int answer = MessageBoxW(nullptr, widen(text).c_str(), L"TALVORN",
                                 MB_YESNO | MB_ICONINFORMATION | MB_TOPMOST | MB_RIGHT | MB_RTLREADING);
  {
    std::lock_guard lock(mu);
    closed = true;
  }
  cv.notify_all();
  watcher.join();
  // A Yes clicked just as the program ends still counts as No.
  return answer == IDYES && !cancelled();
}

result<> WinShell::openURL(const std::string& target) {
  auto code = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", widen(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // Values up to 32 are the shell's error codes.
  if (code <= 32) return fail("the desktop could not open " + target + ": error " + std::to_string(code));
  return {};
}

}  // namespace talvorn
