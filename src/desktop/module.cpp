/*
 * Wires one run's desktop side: the platform is made with event callbacks that forward to the
 * core, the core gets the platform's ports with the run's program, emit and settings save, then
 * placement memory and always-on-top are made over the same platform objects. start() follows
 * construction and gives the tray its first state, restores the saved placement and starts the
 * periodic tickers. stop() ends the tickers and the worker before the objects they call are
 * destroyed. Page functions reach the core; window commands go through a later turn of the loop.
 */
#include "desktop/module.h"

#include <thread>

#include "base/program.h"
#include "base/settings.h"
#include "base/startlog.h"
#include "webhost/webview.h"

namespace talvorn {

DesktopModule::DesktopModule(const RunContext& run, Deps deps) : host_(run.host) {
  // Events arrive on the UI thread only once the loop runs, when the core below exists.
  platform_ = deps.makePlatform(host_, desktopEvents{
                                           [this] { core_->showMain(); },
                                           [this] { return core_->menu(); },
                                           [this](menuId id) { core_->choose(static_cast<int>(id)); },
                                           [this] { return core_->close() == closeOutcome::end; },
                                           std::move(deps.keepVisible),
                                       });
  // Positional: each entry fills the desktopPorts field in declaration order, so eval is run.emit
  // and log is startLog; reordering that struct would rewire them without a compile error.
  core_.emplace(desktopPorts{
      platform_->tray(),
      platform_->notifier(),
      platform_->window(),
      run.program,
      platform_->autostart(),
      std::move(deps.fire),
      run.emit,
      startLog,
      [] { (void)saveCfg(); },
      [&program = run.program] { return program.quitting(); },
      [] { return std::chrono::steady_clock::now(); },
      [this](std::chrono::milliseconds delay, std::function<void()> step) {
        // emplace destroys the previous ticker before making this one, so a later call replaces a
        // step still waiting. The step returns false, so it runs once after `delay` and hands the
        // step to the UI thread.
        notifyWake_.emplace(delay, [this, step = std::move(step)] {
          host_.Dispatch(step);
          return false;
        });
      },
  });
  placement_.emplace(platform_->window(), platform_->monitors(), startLog);
  // A topmost call's delayed second look sleeps on the later_ worker, not the UI thread, then
  // comes back through Dispatch.
  topmost_.emplace(platform_->windows(), platform_->mainWindow(), [this](int ms, std::function<void()> step) {
    (void)later_.post([this, ms, step = std::move(step)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      host_.Dispatch(step);
    });
  });
}

DesktopModule::~DesktopModule() {
  stop();
}

// Tickers go first, since their steps call into placement_ and core_; the destructor calls this
// again.
void DesktopModule::stop() {
  notifyWake_.reset();
  wait_.reset();
  watch_.reset();
  later_.stop();
}

void DesktopModule::start() {
  core_->trayAdded();
  std::optional<winPos> saved;
  {
    // cfg is shared with the watch ticker, which writes WinPos under the same lock.
    std::lock_guard lock(cfgMu);
    saved = cfg.WinPos;
  }
  // The saved monitor is absent: every 2 seconds waitPass looks again until it returns false, and
  // the move itself runs on the UI thread.
  if (placement_->restore(saved) == placementMemory::restored::waiting)
    wait_.emplace(std::chrono::seconds(2), [this] {
      return placement_->waitPass([this](std::function<void()> place) { host_.Dispatch(std::move(place)); });
    });
  watch_.emplace(std::chrono::seconds(3), [this] {
    // Runs on the ticker's thread, so fullscreen is read from the core's atomic; save runs only
    // when the placement changed.
    placement_->watchTick(core_->fullscreen(), [] { (void)saveCfg(); });
    return true;
  });
}

void DesktopModule::showMain(const std::string& startupId) {
  core_->showMain(startupId);
}

void DesktopModule::refreshTip() {
  core_->refreshTip();
}

void DesktopModule::addFunctions(PageFunctions& f) {
  f.push_back(provide(
      "tnNotify", [this](const std::string& title, const std::string& text) { core_->notify(title, text); }));
  f.push_back(provide("tnState", [this](const std::string& json) { core_->setState(json); }));
  // Window commands run on a later turn of the loop, outside the page's event.
  f.push_back(provide("tnWin", [this](const std::string& command) {
    host_.Dispatch([this, command] { core_->command(command); });
  }));
  // Answers at once, unlike tnWin and tnFullscreen.
  f.push_back(provide("tnWinMax", [this] { return core_->maximised(); }));
  f.push_back(
      provide("tnFullscreen", [this](bool on) { host_.Dispatch([this, on] { core_->setFullscreen(on); }); }));
  f.push_back(provide("tnTopmost", [this](const std::string& title, bool on, reply r) {
    // The page's promise resolves later with whether the window's always-on-top state changed.
    topmost_->set(title, on, [r](bool changed) { r.resolve(changed); });
  }));
}

}  // namespace talvorn
