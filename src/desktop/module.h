#pragma once
// The desktop side of one run: the tray and its menu, the window's own behaviour, its placement
// memory and always-on-top, joined to the platform and to the page's functions.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/worker.h"
#include "desktop/desktop.h"
#include "desktop/placement.h"
#include "desktop/ports.h"
#include "desktop/topmost.h"
#include "webhost/module.h"

namespace talvorn {

class DesktopModule final : public Module {
 public:
  // Makes the platform's side for the window, with the events it reports.
  using PlatformFn = std::function<std::unique_ptr<DesktopPlatform>(WebView& host, desktopEvents events)>;
  struct Deps {
    PlatformFn makePlatform;
    // A hotkey's action, as the tray menu fires it.
    std::function<void(const std::string& action, bool down)> fire;
    // The page streams and must not be slowed down while its window is out of sight.
    std::function<bool()> keepVisible;
  };

  DesktopModule(const RunContext& run, Deps deps);
  ~DesktopModule() override;

  // tnNotify, tnState, tnWin, tnWinMax, tnFullscreen, tnTopmost.
  void addFunctions(PageFunctions& into) override;
  // The tray's first state, the remembered placement and its watch.
  void start() override;
  // Stops the placement and notification workers before what they use goes.
  void stop() override;

  // Tray click, deep links, a second instance.
  void showMain(const std::string& startupId = {});
  // The language changed: the tooltip follows.
  void refreshTip();
  Autostart& autostart() { return platform_->autostart(); }
  WindowList& windows() { return platform_->windows(); }

 private:
  WebView& host_;
  std::unique_ptr<DesktopPlatform> platform_;
  std::optional<desktopCore> core_;
  std::optional<placementMemory> placement_;
  std::optional<topmost> topmost_;
  worker later_;  // holds a topmost call's second look off the UI thread
  std::optional<ticker> watch_, wait_;
  std::optional<ticker> notifyWake_;  // the turn of the notification that waits
};

}  // namespace talvorn
