#include "net/engine_webkitgtk.h"

#include "app/settings.h"

namespace talvorn {

void applyEngine(WebKitWebContext*, WebKitWebsiteDataManager* data, WebKitSettings* settings,
                 WebKitWebView*) {
  bool noGpu, direct;
  {
    std::lock_guard lock(cfgMu);
    noGpu = cfg.NoGPU;
    direct = cfg.Net == "direct";
  }
  if (noGpu)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (direct)
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
}

}  // namespace talvorn
