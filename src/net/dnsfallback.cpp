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

std::optional<std::vector<std::string>> withinLimit(resolverFn resolve, std::string host,
                                                    std::chrono::milliseconds limit) {
  // Shared by the caller and the lookup; whichever finishes last frees it.
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::vector<std::string>> answer;
  };
  auto st = std::make_shared<state>();
  // The one thread without an owner: stopping it would mean waiting on getaddrinfo, which can take
  // far longer than the limit (and would hold up the program's exit); it owns all it uses instead.
  std::thread([st, resolve, host = std::move(host)] {
    auto out = resolve(host);
    std::lock_guard lock(st->mu);
    st->answer = std::move(out);
    st->done = true;
    st->cv.notify_all();
  }).detach();
  std::unique_lock lock(st->mu);
  if (!st->cv.wait_for(lock, limit, [&] { return st->done; })) return std::nullopt;
  return st->answer;
}

std::optional<std::vector<std::string>> lookupIPv4(const std::string& host, std::chrono::milliseconds limit) {
  return withinLimit(resolveIPv4, host, limit);
}

std::string dnsFallbackArgs(const std::string& origin, const ipv4Lookup& lookup) {
  std::string host = hostnameOf(origin);
  // A numeric host in any form is an address already: looking it up would only echo it back into
  // the remembered address.
  if (host.empty() || isIPLiteral(host) || endsInNumber(host)) return "";
  auto found = lookup(host, lookupLimit);
  if (found && !found->empty() && isIPv4Text(found->front())) {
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
