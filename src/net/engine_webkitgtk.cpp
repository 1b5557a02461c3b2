#include "net/engine_webkitgtk.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/settings.h"
#include "net/certpin.h"
#include "net/certverify.h"
#include "net/url.h"

namespace talvorn {
namespace {

std::mutex allowedMu;
std::set<std::string> allowed;  // host + pin already excused once this run

// More than any real server sends; the chain comes from the network.
constexpr std::size_t maxChain = 10;

// The certificate and the issuers linked to it, DER, leaf first.
std::vector<std::string> chainOf(GTlsCertificate* cert) {
  std::vector<std::string> chain;
  for (; cert && chain.size() < maxChain; cert = g_tls_certificate_get_issuer(cert)) {
    GByteArray* der = nullptr;
    g_object_get(cert, "certificate", &der, nullptr);
    if (!der) break;
    chain.emplace_back(reinterpret_cast<const char*>(der->data), der->len);
    g_byte_array_unref(der);
  }
  return chain;
}

gboolean onTlsErrors(WebKitWebView* view, gchar* failingUri, GTlsCertificate* cert,
                     GTlsCertificateFlags errors, gpointer) {
  std::string host = hostnameOf(failingUri);
  std::vector<std::string> chain = chainOf(cert);
  if (!pinExcuses(errors, host, chain)) return FALSE;
  {
    // A second failure of the same host and key means the allowance did not help: show the error.
    std::lock_guard lock(allowedMu);
    if (!allowed.insert(host + " " + systemVerifier().spkiPin(chain.front())).second) return FALSE;
  }
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), cert, host.c_str());
  webkit_web_view_load_uri(view, failingUri);
  return TRUE;
}

}  // namespace

bool pinExcuses(GTlsCertificateFlags errors, const std::string& host, const std::vector<std::string>& chain) {
  // GLib's flags may leave errors out, so they only turn away what is plainly more than time; the
  // chain itself decides below.
  constexpr unsigned timeErrors = G_TLS_CERTIFICATE_EXPIRED | G_TLS_CERTIFICATE_NOT_ACTIVATED;
  if (chain.empty() || errors == 0 || (static_cast<unsigned>(errors) & ~timeErrors) != 0) return false;
  browserPinList list = browserPins();
  if (list.host.empty() || host != list.host) return false;
  const certVerifier& v = systemVerifier();
  std::string pin = v.spkiPin(chain.front());
  if (pin.empty() || std::find(list.pins.begin(), list.pins.end(), pin) == list.pins.end()) return false;
  std::optional<std::int64_t> end = v.notAfter(chain.front());
  return end && v.verify(chain, host, *end - 60).ok();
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
