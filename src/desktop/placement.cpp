/*
 * Remembers and restores the main window's placement. restore places a saved rectangle at start-up
 * or, when it touches no current monitor, keeps it pending so that waitPass, called repeatedly,
 * places it once the monitor shows up or gives up after waitPasses tries. watchTick records the
 * current placement into cfg.WinPos under cfgMu only when it is worth keeping and differs, then
 * saves; it records nothing while a monitor is awaited.
 */
#include "desktop/placement.h"

#include <algorithm>
#include <mutex>

namespace talvorn {

bool touchesMonitor(const winPos& r, const std::vector<screenRect>& monitors) {
  return std::any_of(monitors.begin(), monitors.end(), [&](const screenRect& m) {
    // Strict inequalities: a window that only shares an edge, such as L=1920 beside a monitor with
    // R=1920, does not touch it.
    return std::max(r.L, m.L) < std::min(r.R, m.R) && std::max(r.T, m.T) < std::min(r.B, m.B);
  });
}

std::optional<winPos> placementToRecord(const std::optional<windowPlacement>& now, bool visible,
                                        bool fullscreen, bool waitingForMonitor,
                                        const std::optional<winPos>& stored) {
  using shown = windowPlacement::shown;
  if (!now || now->state == shown::minimised || now->state == shown::hidden) return std::nullopt;
  // The remembered monitor may still come back; full screen is not a placement to keep.
  if (waitingForMonitor || !visible || fullscreen) return std::nullopt;
  winPos p = now->normal;
  // The rectangle kept is the normal one even when maximised; only the Max flag marks the state.
  p.Max = now->state == shown::maximised;
  // An unchanged placement returns nothing, so watchTick does not save on every tick.
  if (stored && *stored == p) return std::nullopt;
  return p;
}

placementMemory::placementMemory(MainWindow& window, MonitorList& monitors, logFn log)
    : window_(window), monitors_(monitors), log_(std::move(log)) {}

placementMemory::restored placementMemory::restore(const std::optional<winPos>& saved) {
  if (!saved) return restored::absent;
  const winPos& p = *saved;
  // 64-bit: a hostile settings file may hold extreme corners.
  const std::int64_t width = std::int64_t(p.R) - p.L, height = std::int64_t(p.B) - p.T;
  // The width of L=0, R=250 is 250, so it is ignored.
  if (width < 300 || height < 200) return restored::ignored;
  if (!touchesMonitor(p, monitors_.monitors())) {
    // A second restore while one is already waiting is ignored instead of replacing the pending
    // rectangle.
    if (waiting_.exchange(true)) return restored::ignored;
    pending_ = p;
    passes_ = 0;
    log_("winpos: saved monitor not found yet, waiting for it");
    return restored::waiting;
  }
  window_.place(p);
  log_("winpos: restored " + std::to_string(p.L) + "," + std::to_string(p.T) + " " + std::to_string(width) +
       "x" + std::to_string(height) + " max=" + (p.Max ? "true" : "false"));
  return restored::placed;
}

bool placementMemory::waitPass(const dispatchFn& dispatch) {
  if (!waiting_) return false;
  // The window must also be visible before it is moved back.
  if (touchesMonitor(pending_, monitors_.monitors()) && window_.visible()) {
    const winPos p = pending_;
    dispatch([this, p] {
      window_.place(p);
      log_("winpos: monitor appeared, window moved back");
    });
    waiting_ = false;
    return false;
  }
  // True keeps the wait ticker running; after waitPasses tries it stops.
  if (++passes_ < waitPasses) return true;
  log_("winpos: monitor did not appear");
  waiting_ = false;
  return false;
}

void placementMemory::watchTick(bool fullscreen, const std::function<void()>& save) {
  // Only the comparison and the write of cfg.WinPos hold cfgMu; save runs after the lock is
  // released.
  const auto now = window_.placement();
  const bool visible = window_.visible();
  {
    std::lock_guard lock(cfgMu);
    auto next = placementToRecord(now, visible, fullscreen, waiting_, cfg.WinPos);
    if (!next) return;
    cfg.WinPos = next;
  }
  save();
}

}  // namespace talvorn
