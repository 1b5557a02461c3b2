// Kept apart from launchargs.cpp because it reaches the platform (resolver, X.509), which the portable
// unit tests do not link.
#include "base/os.h"
#include "base/settings.h"
#include "base/startlog.h"
#include "net/certverify.h"
#include "net/dnsfallback.h"
#include "net/launchargs.h"
#include "net/netmode.h"

namespace talvorn {

void publishBrowserArgs(const std::string& origin, const ProxySource& desktop) {
  std::string args;
  {
    std::lock_guard lock(cfgMu);
    args = settingsArgs(cfg);
  }
  // Each step builds the shared transport on the previous one: dialer, certificate check, proxy.
  args += dnsFallbackArgs(origin, lookupIPv4);
  args += certPinArgs(origin, systemVerifier());
  applyNetMode(desktop, envVar);
  startLog("webview args: " + args);
  setEnvVar("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", args);
}

}  // namespace talvorn
