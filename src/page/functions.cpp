#include "page/functions.h"

#include "base/paths.h"
#include "base/settings.h"
#include "base/shell.h"
#include "page/open.h"

namespace talvorn {

PageFunctions pageOwnFunctions(pageContext& c) {
  PageFunctions f;
  f.push_back(provide("tnLastCrash", [&c] { return c.takeLastCrash(); }));

  // True only when the desktop took the address.
  f.push_back(provide("tnOpenURL", [&c](const std::string& address) {
    auto target = serviceAddress(c.currentServer.get(), address);
    return target && c.shell.openURL(*target).ok();
  }));
  f.push_back(provide("tnOpenExternal", [&c](const std::string& address) {
    auto target = externalAddress(address);
    return target && c.shell.openURL(*target).ok();
  }));

  f.push_back(provide("tnStreaming", [&c](bool on) { c.streaming = on; }));

  // The request may take its whole 10 s; the page's Promise waits, the window does not. A task the
  // stopping worker drops rejects the call as its reply goes away.
  f.push_back(provide("tnGoogleCerts", [&c](reply r) {
    (void)c.waits.post(
        [fetch = c.googleCerts, &w = c.waits, r] { r.resolve(fetch([&w] { return w.stopping(); })); });
  }));

  f.push_back(provide("tnOpenData", [&c]() -> result<> { return c.shell.openURL(dataDir()); }));

  f.push_back(provide("tnLowMode", [] {
    std::lock_guard lock(cfgMu);
    return cfg.LowMode;
  }));
  f.push_back(provide("tnSetLowCfg", [](bool on) -> result<> {
    {
      std::lock_guard lock(cfgMu);
      cfg.LowMode = on;
    }
    return saveCfg();
  }));
  f.push_back(provide("tnGpuOff", [] {
    std::lock_guard lock(cfgMu);
    return cfg.NoGPU;
  }));
  return f;
}

}  // namespace talvorn
