#include "net/netmode.h"

#include "base/os.h"
#include "base/settings.h"
#include "base/startlog.h"
#include "net/proxy.h"
#include "net/transport.h"

namespace talvorn {

std::string systemProxyFor(const std::string& requestURL) {
  if (auto p = systemProxy()) return proxyText(*p);
  if (auto p = envProxy(requestURL, [](const char* name) { return envVar(name); })) return proxyText(*p);
  return "";
}

void applyNetMode() {
  bool direct;
  {
    std::lock_guard lock(cfgMu);
    direct = cfg.Net == "direct";
  }
  transportConfig t = *currentTransport();
  if (direct) {
    t.proxy = [](const std::string&) { return std::string(); };
    setTransport(std::move(t));
    startLog("net: direct");
    return;
  }
  t.proxy = systemProxyFor;
  setTransport(std::move(t));
  if (auto p = systemProxy())
    startLog("net: system proxy " + p->origin());
  else
    startLog("net: system (no proxy set)");
}

}  // namespace talvorn
