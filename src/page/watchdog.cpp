#include "page/watchdog.h"

#include "base/program.h"
#include "base/settings.h"
#include "base/startlog.h"
#include "page/localpages.h"

namespace talvorn {

bool reachable(const httpGetFn& get, const std::string& origin, const std::function<bool()>& cancelled) {
  httpRequest r;
  r.url = origin + "/api/health";
  r.timeout = healthLimit;
  r.limit = 0;  // only the status counts
  r.sink = [](std::string_view) { return true; };
  r.cancelled = cancelled;
  auto got = get(r);
  if (!got) {
    // A check cut short by the end of the program is no news; the log ends with "exit".
    if (!cancelled()) startLog("health check failed: " + got.error());
    return false;
  }
  if (got->status != 200) startLog("health check answered " + std::to_string(got->status));
  return got->status == 200;
}

bool steadyWaitClock::wait(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return interrupted_; });
}

void steadyWaitClock::interrupt() {
  {
    std::lock_guard lock(mu_);
    interrupted_ = true;
  }
  cv_.notify_all();
}

loadWatchdog::loadWatchdog(watchdogPorts p) : p_(std::move(p)) {}

loadWatchdog::~loadWatchdog() {
  stop();
}

void loadWatchdog::start() {
  (void)threads_.run([this] { attempt(true); });
}

void loadWatchdog::loadNewServer() {
  (void)threads_.run([this] { attempt(false); });
}

void loadWatchdog::stop() {
  p_.clock.interrupt();
  threads_.stop();
}

void loadWatchdog::attempt(bool watched) {
  const std::uint64_t generation = ++generation_;
  ready_ = false;
  const std::string origin = p_.currentServer.get();
  if (!p_.reachable(origin, [this] { return threads_.stopping(); })) {
    // A newer attempt decides what the window shows.
    if (generation_ == generation && !threads_.stopping()) {
      const std::string l = settingsLang();
      startLog("unreachable page shown (" + std::string(l == "fa" ? "fa" : "en") + ")");
      p_.showPage(unreachablePage(l, origin));
    }
    return;
  }
  if (generation_ != generation || threads_.stopping()) return;
  p_.navigate(origin);
  if (watched) (void)threads_.run([this, generation] { watch(generation); });
}

void loadWatchdog::watch(std::uint64_t generation) {
  if (!p_.clock.wait(p_.readyWait) || generation_ != generation) return;
  if (ready_) {
    failed_ = 0;
    // The page loaded with the GPU on: a later black window may again earn one automatic switch.
    bool cleared = false;
    {
      std::lock_guard lock(cfgMu);
      if (cfg.AutoSafe && !cfg.NoGPU) {
        cfg.AutoSafe = false;
        cleared = true;
      }
    }
    if (cleared) (void)saveCfg();
    return;
  }
  const std::int32_t misses = ++failed_;
  startLog("page not ready after " + std::to_string(p_.readyWait.count() / 1000) + " s (" +
           std::to_string(misses) + " in a row)");
  if (misses == 1) {
    attempt(true);
    return;
  }
  bool safeModeTried, safeMode;
  {
    std::lock_guard lock(cfgMu);
    safeMode = cfg.NoGPU;
    safeModeTried = cfg.NoGPU || cfg.AutoSafe;
    if (!safeModeTried) cfg.NoGPU = cfg.AutoSafe = true;
  }
  if (!safeModeTried) {
    startLog("safe mode switched on");
    if (auto saved = saveCfg(); saved && p_.program.restartSelf()) return;
    // The switch could not take effect: the user chooses on the page instead.
    std::lock_guard lock(cfgMu);
    safeMode = cfg.NoGPU;
  }
  const std::string l = settingsLang();
  startLog("not-loaded page shown (" + std::string(l == "fa" ? "fa" : "en") + ", safe mode " +
           (safeMode ? "on" : "off") + ")");
  p_.showPage(notLoadedPage(l, p_.currentServer.get(), safeMode));
}

PageFunctions watchdogFunctions(loadWatchdog& w, ProgramControl& program) {
  PageFunctions f;
  f.push_back(provide("tnReady", [&w] { w.ready(); }));
  f.push_back(provide("tnSafeMode", [&program](bool on) -> result<> {
    {
      std::lock_guard lock(cfgMu);
      cfg.NoGPU = on;
    }
    TN_TRY(saveCfg());
    return program.restartSelf();
  }));
  f.push_back(provide("tnRetry", [&w] { w.start(); }));
  f.push_back(provide("tnNet", []() -> std::string {
    std::lock_guard lock(cfgMu);
    return cfg.Net == "direct" ? "direct" : "system";
  }));
  f.push_back(provide("tnSetNet", [&w, &program](const std::string& mode) -> result<> {
    const std::string wanted = mode == "direct" ? "direct" : "";
    bool same;
    {
      std::lock_guard lock(cfgMu);
      same = cfg.Net == wanted;
      cfg.Net = wanted;
    }
    if (same) {
      w.start();
      return {};
    }
    TN_TRY(saveCfg());
    return program.restartSelf();
  }));
  return f;
}

void carryOverSafeMode() {
  std::lock_guard lock(cfgMu);
  // Safe mode switched on by the watchdog stays in force: this run is the one automatic try, and a
  // page that still does not load gets the not-loaded page, never another restart.
  if (cfg.AutoSafe && cfg.NoGPU) startLog("safe mode on since the page did not load");
}

}  // namespace talvorn
