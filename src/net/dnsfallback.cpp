#include "net/dnsfallback.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/settings.h"
#include "build_config.h"
#include "net/transport.h"
#include "net/url.h"

namespace talvorn {

std::optional<std::vector<std::string>> withinLimit(
    std::function<std::optional<std::vector<std::string>>()> resolve, std::chrono::milliseconds limit) {
  // The shared state outlives whichever side finishes last.
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::vector<std::string>> result;
  };
  auto st = std::make_shared<state>();
  std::thread([st, resolve = std::move(resolve)] {
    auto out = resolve();
    std::lock_guard lock(st->mu);
    st->result = std::move(out);
    st->done = true;
    st->cv.notify_all();
  }).detach();
  std::unique_lock lock(st->mu);
  if (!st->cv.wait_for(lock, limit, [&] { return st->done; })) return std::nullopt;
  return st->result;
}

std::optional<std::vector<std::string>> lookupIPv4(const std::string& host, std::chrono::milliseconds limit) {
  return withinLimit([host] { return resolveIPv4(host); }, limit);
}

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
    if (changed) (void)saveCfg();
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
