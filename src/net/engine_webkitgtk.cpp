#include "net/engine_webkitgtk.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>

#include "base/settings.h"
#include "net/certpin.h"
#include "net/certverify.h"
#include "net/url.h"

namespace talvorn {
namespace {

std::mutex allowedMu;
std::set<std::string> allowed;  // host + pin already excused once this run

gboolean onTlsErrors(WebKitWebView* view, gchar* failingUri, GTlsCertificate* cert,
                     GTlsCertificateFlags errors, gpointer) {
  std::string host = hostnameOf(failingUri);
  GByteArray* der = nullptr;
  g_object_get(cert, "certificate", &der, nullptr);
  if (!der) return FALSE;
  std::string leaf(reinterpret_cast<const char*>(der->data), der->len);
  g_byte_array_unref(der);
  if (!pinExcuses(errors, host, leaf)) return FALSE;
  {
    // A second failure of the same certificate means the allowance did not help: show the error.
    std::lock_guard lock(allowedMu);
    if (!allowed.insert(host + " " + systemVerifier().spkiPin(leaf)).second) return FALSE;
  }
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), cert, host.c_str());
  webkit_web_view_load_uri(view, failingUri);
  return TRUE;
}

}  // namespace

bool pinExcuses(GTlsCertificateFlags errors, const std::string& host, const std::string& leafDer) {
  constexpr unsigned timeErrors = G_TLS_CERTIFICATE_EXPIRED | G_TLS_CERTIFICATE_NOT_ACTIVATED;
  if (errors == 0 || (static_cast<unsigned>(errors) & ~timeErrors) != 0) return false;
  browserPinList list = browserPins();
  if (list.host.empty() || host != list.host) return false;
  std::string pin = systemVerifier().spkiPin(leafDer);
  return !pin.empty() && std::find(list.pins.begin(), list.pins.end(), pin) != list.pins.end();
}

void applyEngine(WebKitWebContext* context, WebKitWebsiteDataManager* data, WebKitSettings* settings,
                 WebKitWebView* view) {
  bool noGpu, direct, low;
  {
    std::lock_guard lock(cfgMu);
    noGpu = cfg.NoGPU;
    direct = cfg.Net == "direct";
    low = cfg.LowMode;
  }
  if (noGpu)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // System mode keeps the engine's default: the desktop's proxy setting.
  if (direct)
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
  if (low) {
    webkit_settings_set_enable_smooth_scrolling(settings, FALSE);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  }
  // WebKitGTK sizes its disk cache itself and has no per-host resolver rule, so the cache size and
  // the DNS fallback have no counterpart here.
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(onTlsErrors), nullptr);
}

}  // namespace talvorn
