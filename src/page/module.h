#pragma once
// The page's own part of one run: loading the service and its watchdog, the settings screen, and the
// page's small functions (crash report, addresses, streaming flag, signing keys, lite and safe mode).
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/autostart.h"
#include "base/worker.h"
#include "net/transport.h"
#include "page/config.h"
#include "page/functions.h"
#include "page/watchdog.h"
#include "webhost/module.h"

namespace talvorn {

class Shell;

class PageModule final : public Module {
 public:
  struct Deps {
    Shell& shell;
    std::function<std::string()> takeLastCrash;  // the previous run's crash report, once
    std::atomic<bool>& streaming;                // the page reports that it streams
    textCell& currentServer;                     // the server origin in force for the run
    // Fetches Google's signing keys until `cancelled` says the program is ending.
    std::function<std::string(const std::function<bool()>& cancelled)> googleCerts;
    httpGetFn get;  // the health check's
    std::chrono::milliseconds readyWait;
    std::string version;
    // The settings screen's: none (no desktop to start with) leaves tnGetConfig and tnSetConfig out.
    Autostart* autostart = nullptr;
    std::function<std::string()> currentGame;
    std::function<bool()> elevated;
    std::function<void()> refreshTip;
    std::function<void()> wakePresence;
  };

  PageModule(const RunContext& run, Deps deps);

  void addFunctions(PageFunctions& into) override;
  // The first load attempt.
  void start() override { watchdog_.start(); }
  void stop() override;

 private:
  ProgramControl& program_;
  worker waits_;  // the functions' work that waits, off the UI thread
  pageContext context_;
  steadyWaitClock clock_;
  loadWatchdog watchdog_;
  std::optional<configPorts> config_;
};

}  // namespace talvorn
