#include "page/functions.h"

#include <utility>

#include "app/lifecycle.h"
#include "app/os.h"
#include "app/paths.h"
#include "app/settings.h"
#include "build_config.h"
#include "net/googlecerts.h"
#include "page/open.h"
#include "webhost/webview.h"

namespace talvorn {

textCell currentServer;

// The order is the page's table; a subsystem binds its functions at their place in it:
// tnSetHotkeys tnNotify tnState tnLastCrash tnGetConfig tnSetConfig tnWin tnWinMax tnFullscreen
// tnProcAudioStart tnCapList tnCapStart tnCapStop tnOpenURL tnOpenExternal tnFixWebView
// tnFixWebViewState tnPickFile tnStreaming tnTakeLink tnRunAsAdmin tnPickFileAsync tnGoogleCerts
// tnTopmost tnProcAudioStop tnCheckUpdate tnUpdAsked (the updater starts here) tnOpenData tnReady
// tnLowMode tnSetLowCfg tnGpuOff tnSafeMode tnRetry tnNet tnSetNet
void bindFunctions(WebView& w) {
  // Only the first call of the run gets the report.
  w.Bind("tnLastCrash", [] { return std::exchange(lastCrash, std::string()); });

  w.Bind("tnOpenURL", [](const std::string& address) {
    auto target = serviceAddress(currentServer.get(), address);
    if (target) openURL(*target);
    return target.has_value();
  });
  w.Bind("tnOpenExternal", [](const std::string& address) {
    auto target = externalAddress(address);
    if (target) openURL(*target);
    return target.has_value();
  });

  w.Bind("tnStreaming", [](bool on) { streaming = on; });

  // Blocks the window for up to its 10 s limit, as the page expects an answer in this call.
  w.Bind("tnGoogleCerts", [] { return googleCerts(build::googleCertsURL); });

  w.Bind("tnOpenData", [] { openURL(dataDir()); });

  w.Bind("tnLowMode", [] {
    std::lock_guard lock(cfgMu);
    return cfg.LowMode;
  });
  w.Bind("tnSetLowCfg", [](bool on) {
    {
      std::lock_guard lock(cfgMu);
      cfg.LowMode = on;
    }
    saveCfg();
  });
  w.Bind("tnGpuOff", [] {
    std::lock_guard lock(cfgMu);
    return cfg.NoGPU;
  });
}

}  // namespace talvorn
