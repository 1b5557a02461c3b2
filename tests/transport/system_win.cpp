// Windows under Wine: the local servers run on the Linux host (Z: is its root), Wine fills the root
// store from the host's CA bundle (which holds the test CA for this run), and the desktop's proxy is
// the Internet Settings of the current user.
#include <windows.h>

#include <gtest/gtest.h>

#include "net/netmode_win.h"
#include "system.h"

namespace talvorn::contract {

std::string hostPath(const std::string& path) {
  return "Z:" + path;
}

namespace {
const wchar_t* internetSettings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
}

void setSystemProxy(const std::string& kind, int port) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, internetSettings, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  DWORD on = kind.empty() ? 0 : 1;
  RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on);
  std::wstring server = (kind == "socks" ? L"socks=127.0.0.1:" : L"127.0.0.1:") + std::to_wstring(port);
  if (kind.empty())
    RegDeleteValueW(key, L"ProxyServer");
  else
    RegSetValueExW(key, L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()),
                   static_cast<DWORD>((server.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

const ProxySource& systemProxy() {
  static const RegistryProxy desktop;
  return desktop;
}

}  // namespace talvorn::contract

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  talvorn::contract::setSystemProxy("", 0);
  return rc;
}
