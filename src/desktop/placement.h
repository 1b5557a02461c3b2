#pragma once
// Where the main window was: put back at start, waited for when its monitor is not there yet, and
// recorded while the window is visible in a normal or maximised state.
#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "base/settings.h"
#include "desktop/ports.h"

namespace talvorn {

// Whether the rectangle shares some area with a monitor.
bool touchesMonitor(const winPos& r, const std::vector<screenRect>& monitors);

// What the watcher stores for the window as it is now; nothing when it keeps the stored record.
std::optional<winPos> placementToRecord(const std::optional<windowPlacement>& now, bool visible,
                                        bool fullscreen, bool waitingForMonitor,
                                        const std::optional<winPos>& stored);

class placementMemory {
 public:
  using logFn = std::function<void(const std::string&)>;
  // Runs a step on the UI thread.
  using dispatchFn = std::function<void(std::function<void()>)>;

  placementMemory(MainWindow& window, MonitorList& monitors, logFn log);

  enum class restored { absent, ignored, placed, waiting };
  // At start, on the UI thread, before the window is first shown. `waiting` means the caller runs
  // waitPass every 2 seconds on a worker until it answers false.
  restored restore(const std::optional<winPos>& saved);
  // One pass of the wait for the remembered monitor: true while it goes on. Moves the window back
  // through `dispatch` once the monitor is there and the window is visible; gives up after 300 passes.
  bool waitPass(const dispatchFn& dispatch);
  bool waiting() const { return waiting_; }

  // One tick of the watcher (every 3 seconds, on a worker): records the placement into cfg and
  // saves through `save` when it changed.
  void watchTick(bool fullscreen, const std::function<void()>& save);

  static constexpr int waitPasses = 300;

 private:
  MainWindow& window_;
  MonitorList& monitors_;
  logFn log_;
  std::atomic<bool> waiting_{false};
  winPos pending_;
  int passes_ = 0;
};

}  // namespace talvorn
