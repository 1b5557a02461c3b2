/*
 * Keeps the autostart entry as a string value named TALVORN under the current user's Run key.
 * autostartOn counts it as on only when that value exists with a string type, and setAutostart
 * either writes the quoted command or deletes the value, returning quietly on any failure.
 */
#include <windows.h>

#include "app/autostart.h"
#include "app/os.h"
#include "app/utf16_win32.h"

namespace talvorn {
namespace {
constexpr const wchar_t* runKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
}

bool autostartOn() {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, runKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  // A TALVORN value of any type other than REG_SZ or REG_EXPAND_SZ is treated as off.
  bool on = RegQueryValueExW(key, L"TALVORN", nullptr, &type, nullptr, nullptr) == ERROR_SUCCESS &&
            (type == REG_SZ || type == REG_EXPAND_SZ);
  RegCloseKey(key);
  return on;
}

void setAutostart(bool on) {
  HKEY key;
  if (on) {
    std::string exe = exePath();
    // Without a known executable path no entry is written.
    if (exe.empty()) return;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, runKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
      return;
    std::wstring value = widen(autostartCommand(exe));
    // The byte count includes the terminating null wide character: a 10-character command is
    // stored as 22 bytes.
    RegSetValueExW(key, L"TALVORN", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  } else {
    if (RegOpenKeyExW(HKEY_CURRENT_USER, runKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
    RegDeleteValueW(key, L"TALVORN");
  }
  RegCloseKey(key);
}

}  // namespace talvorn
