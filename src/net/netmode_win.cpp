/*
 * Reads the current user's Internet Settings from the registry on every call and hands the enable
 * flag and server text to selectProxy. A failed read leaves the proxy off or the text empty.
 */
#include <windows.h>

#include <vector>

#include "base/utf16_win32.h"
#include "net/netmode_win.h"
#include "net/proxy.h"

namespace talvorn {

std::optional<url> RegistryProxy::current() const {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                    KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return std::nullopt;
  ULONGLONG enable = 0;  // a DWORD fills its low half
  DWORD size = sizeof enable;
  // Either value type is accepted; a missing or zero value counts as off.
  bool on = RegGetValueW(key, nullptr, L"ProxyEnable", RRF_RT_REG_DWORD | RRF_RT_REG_QWORD, nullptr, &enable,
                         &size) == ERROR_SUCCESS &&
            enable != 0;
  std::string server;
  // The first read passes no buffer and only learns the size in bytes.
  size = 0;
  if (on &&
      RegGetValueW(key, nullptr, L"ProxyServer", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr,
                   nullptr, &size) == ERROR_SUCCESS &&
      size > 0) {
    // The vector starts zeroed and holds one wide character more than reported, so narrow always
    // finds a terminator.
    std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1);
    if (RegGetValueW(key, nullptr, L"ProxyServer", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                     nullptr, buf.data(), &size) == ERROR_SUCCESS)
      server = narrow(buf.data());
  }
  RegCloseKey(key);
  return selectProxy(on, server);
}

}  // namespace talvorn
