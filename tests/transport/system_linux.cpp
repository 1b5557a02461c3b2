// Linux: the local servers run on this machine, the test CA is in the system bundle (serve.py
// --trust-ca mounts it there for this run), and the desktop's proxy is GNOME's setting, kept in this
// process's memory.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "net/netmode_linux.h"
#include "system.h"

namespace talvorn::contract {

std::string hostPath(const std::string& path) {
  return path;
}

void setSystemProxy(const std::string& kind, int port) {
  GSettings* s = g_settings_new("org.gnome.system.proxy");
  for (const char* p : {"https", "http", "socks"}) {
    GSettings* c = g_settings_get_child(s, p);
    bool chosen = kind == p || (kind == "http" && std::string(p) == "https");
    g_settings_set_string(c, "host", chosen ? "127.0.0.1" : "");
    g_settings_set_int(c, "port", chosen ? port : 0);
    g_object_unref(c);
  }
  g_settings_set_string(s, "mode", kind.empty() ? "none" : "manual");
  g_object_unref(s);
}

const ProxySource& systemProxy() {
  static const GSettingsProxy desktop;
  return desktop;
}

}  // namespace talvorn::contract

int main(int argc, char** argv) {
  // The desktop's proxy setting lives in this process's memory, not in the host's settings.
  setenv("GSETTINGS_BACKEND", "memory", 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
