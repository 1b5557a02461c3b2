/*
 * Windows versions of the error box, a right-to-left message box, and of opening a target with the
 * shell's "open" verb.
 */
#include <windows.h>

#include <shellapi.h>

#include "app/os.h"
#include "app/utf16_win32.h"

namespace talvorn {

void msgBox(const std::string& text) {
  MessageBoxW(nullptr, widen(text).c_str(), L"TALVORN", MB_ICONERROR | MB_RIGHT | MB_RTLREADING);
}

void openURL(const std::string& target) {
  ShellExecuteW(nullptr, L"open", widen(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace talvorn
