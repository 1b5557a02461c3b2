#include <gio/gio.h>

#include <mutex>

#include "net/netmode_linux.h"
#include "net/proxy.h"

namespace talvorn {

// Manual mode's https, http and socks entries feed the same selection as the Windows setting does.
std::optional<url> GSettingsProxy::current() const {
  static std::mutex mu;  // GSettings objects are not shared across threads
  std::lock_guard lock(mu);
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE);
  if (!schema) return std::nullopt;
  g_settings_schema_unref(schema);
  GSettings* s = g_settings_new("org.gnome.system.proxy");
  gchar* mode = g_settings_get_string(s, "mode");
  bool manual = g_strcmp0(mode, "manual") == 0;
  g_free(mode);
  std::string server;
  if (manual) {
    for (const char* proto : {"https", "http", "socks"}) {
      GSettings* child = g_settings_get_child(s, proto);
      gchar* host = g_settings_get_string(child, "host");
      int port = g_settings_get_int(child, "port");
      if (host && *host) server += std::string(proto) + "=" + joinHostPort(host, std::to_string(port)) + ";";
      g_free(host);
      g_object_unref(child);
    }
  }
  g_object_unref(s);
  return selectProxy(manual, server);
}

}  // namespace talvorn
