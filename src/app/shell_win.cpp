#include "app/shell_win.h"

#include <windows.h>

#include <shellapi.h>

#include "base/utf16_win32.h"

namespace talvorn {

void WinShell::msgBox(const std::string& text) {
  MessageBoxW(nullptr, widen(text).c_str(), L"TALVORN", MB_ICONERROR | MB_RIGHT | MB_RTLREADING);
}

result<> WinShell::openURL(const std::string& target) {
  auto code = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", widen(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // Values up to 32 are the shell's error codes.
  if (code <= 32) return fail("the desktop could not open " + target + ": error " + std::to_string(code));
  return {};
}

}  // namespace talvorn
