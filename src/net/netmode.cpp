/*
 * Installs the shared transport's proxy choice. Direct mode gives every request no proxy;
 * otherwise each request asks the desktop setting, then the environment, when it is made.
 */
#include "net/netmode.h"

#include "base/settings.h"
#include "base/startlog.h"
#include "net/transport.h"

namespace talvorn {

std::string systemProxyFor(const ProxySource& desktop, const envReader& env, const std::string& requestURL) {
  if (auto p = desktop.current()) return proxyText(*p);
  if (auto p = envProxy(requestURL, env)) return proxyText(*p);
  return "";
}

void applyNetMode(const ProxySource& desktop, envReader env) {
  bool direct;
  {
    std::lock_guard lock(cfgMu);
    direct = cfg.Net == "direct";
  }
  transportConfig t = *currentTransport();
  if (direct) {
    // An empty text means a direct connection, as systemProxyFor also returns when nothing is set.
    t.proxy = [](const std::string&) { return std::string(); };
    setTransport(std::move(t));
    startLog("net: direct");
    return;
  }
  // desktop is captured by reference, so it must outlive every later request; env is moved in.
  t.proxy = [&desktop, env = std::move(env)](const std::string& requestURL) {
    return systemProxyFor(desktop, env, requestURL);
  };
  setTransport(std::move(t));
  if (auto p = desktop.current())
    startLog("net: system proxy " + p->origin());
  else
    startLog("net: system (no proxy set)");
}

}  // namespace talvorn
