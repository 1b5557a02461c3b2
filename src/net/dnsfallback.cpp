#include "net/dnsfallback.h"

#include "app/settings.h"
#include "build_config.h"
#include "net/transport.h"
#include "net/url.h"

namespace talvorn {

std::string dnsFallbackArgs(const std::string& origin, const ipv4Lookup& lookup) {
  std::string host = hostnameOf(origin);
  if (host.empty() || isIPLiteral(host)) return "";
  auto found = lookup(host, lookupLimit);
  if (found && !found->empty()) {
    const std::string& first = found->front();
    bool changed;
    {
      std::lock_guard lock(cfgMu);
      changed = cfg.LastIP != first;
      if (changed) cfg.LastIP = first;
    }
    if (changed) saveCfg();
    return "";
  }
  std::string addr;
  {
    std::lock_guard lock(cfgMu);
    addr = cfg.LastIP;
  }
  if (addr.empty() && host == hostnameOf(build::defaultOrigin)) addr = build::fallbackIPv4;
  if (addr.empty()) return "";
  transportConfig t = *currentTransport();
  t.dial = dialRule{host, addr};
  setTransport(std::move(t));
  return " --host-resolver-rules=\"MAP " + host + " " + addr + "\"";
}

}  // namespace talvorn
