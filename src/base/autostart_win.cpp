/*
 * Keeps a TALVORN value under the current user's Run key, holding the quoted executable path
 * followed by --tray. It counts as on only when the value exists with a string type. Turning it
 * off deletes the value and treats a missing key or value as already off.
 */
#include <windows.h>

#include "base/autostart.h"
#include "base/os.h"
#include "base/utf16_win32.h"

namespace talvorn {
namespace {
constexpr const wchar_t* runKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class RunKeyAutostart final : public Autostart {
 public:
  bool on() override {
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, runKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    DWORD type = 0;
    // Passing no buffer asks only for the type, so the value's length does not matter.
    bool on = RegQueryValueExW(key, L"TALVORN", nullptr, &type, nullptr, nullptr) == ERROR_SUCCESS &&
              (type == REG_SZ || type == REG_EXPAND_SZ);
    RegCloseKey(key);
    return on;
  }

  result<> set(bool on) override {
    HKEY key;
    LSTATUS st;
    if (on) {
      std::string exe = exePath();
      if (exe.empty()) return fail("the program's path is unknown");
      // Creates the Run key if it is missing instead of failing.
      st = RegCreateKeyExW(HKEY_CURRENT_USER, runKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
      if (st != ERROR_SUCCESS) return fail("cannot open the Run key: error " + std::to_string(st));
      std::wstring value = widen(autostartCommand(exe));
      // The byte count includes the terminating null: a 10-character command is written as 22
      // bytes.
      st = RegSetValueExW(key, L"TALVORN", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    } else {
      st = RegOpenKeyExW(HKEY_CURRENT_USER, runKey, 0, KEY_SET_VALUE, &key);
      if (st == ERROR_FILE_NOT_FOUND) return {};
      if (st != ERROR_SUCCESS) return fail("cannot open the Run key: error " + std::to_string(st));
      st = RegDeleteValueW(key, L"TALVORN");
      if (st == ERROR_FILE_NOT_FOUND) st = ERROR_SUCCESS;
    }
    // Reached only with the key open, since each failed open returned earlier.
    RegCloseKey(key);
    if (st != ERROR_SUCCESS) return fail("cannot change the Run value: error " + std::to_string(st));
    return {};
  }
};

}  // namespace

std::unique_ptr<Autostart> platformAutostart() {
  return std::make_unique<RunKeyAutostart>();
}

}  // namespace talvorn
