#pragma once
// Reachability of the server, the load watchdog, the local pages and safe mode.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/result.h"
#include "base/worker.h"
#include "net/transport.h"
#include "page/functions.h"
#include "webhost/table.h"

namespace talvorn {

class ProgramControl;

inline constexpr std::chrono::seconds healthLimit{7};
inline constexpr std::chrono::seconds readyLimit{25};

// GETs origin + "/api/health" within 7 s, following redirects: true exactly when a final response
// with status 200 arrived. The body is not read. `cancelled` ends the request early (false).
bool reachable(const httpGetFn& get, const std::string& origin, const std::function<bool()>& cancelled);

// The watchdog's waits, which its owner ends early when the program stops.
class waitClock {
 public:
  virtual ~waitClock() = default;
  // Waits `d`; false when interrupt() came first (also before the wait began).
  virtual bool wait(std::chrono::milliseconds d) = 0;
  virtual void interrupt() = 0;
};

class steadyWaitClock final : public waitClock {
 public:
  bool wait(std::chrono::milliseconds d) override;
  void interrupt() override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool interrupted_ = false;
};

struct watchdogPorts {
  // The health check of an origin; returns early (false) when `cancelled` says so.
  std::function<bool(const std::string& origin, const std::function<bool()>& cancelled)> reachable;
  // Hand the page to show, or the address to load, to the UI thread.
  std::function<void(std::string html)> showPage;
  std::function<void(std::string address)> navigate;
  ProgramControl& program;
  const textCell& currentServer;
  waitClock& clock;
  std::chrono::milliseconds readyWait = readyLimit;
};

// Load attempts and their watchdogs, each on a thread of its own that stop() ends and joins.
class loadWatchdog {
 public:
  explicit loadWatchdog(watchdogPorts p);
  ~loadWatchdog();
  loadWatchdog(const loadWatchdog&) = delete;
  loadWatchdog& operator=(const loadWatchdog&) = delete;

  // Starts a load attempt on a new thread and returns at once.
  void start();
  // The same for a server the page chose while it ran: no ready watch, the page loaded before.
  void loadNewServer();
  // The page reports that it has loaded.
  void ready() { ready_ = true; }
  // Ends the waits and the health check under way and joins every thread; nothing reaches the
  // window afterwards. Idempotent.
  void stop();

  std::int32_t failedLoads() const { return failed_; }

 private:
  void attempt(bool watched);
  void watch(std::uint64_t generation);

  watchdogPorts p_;
  std::atomic<bool> ready_{false};
  std::atomic<std::int32_t> failed_{0};
  // Bumped by every attempt: a watchdog whose attempt has been replaced judges nothing.
  std::atomic<std::uint64_t> generation_{0};
  threadGroup threads_;
};

// The functions the local pages and the web application call: tnReady, tnRetry, tnNet, tnSetNet,
// tnSafeMode.
PageFunctions watchdogFunctions(loadWatchdog& w, ProgramControl& program);

// At start, before the browser arguments are composed: the carry-over of an automatic safe mode.
void carryOverSafeMode();

}  // namespace talvorn
