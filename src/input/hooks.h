#pragma once
// Global input for one run: the platform's hooks feed the page's bindings, and a watchdog repairs a
// push-to-talk release that the hooks missed.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/worker.h"
#include "input/elevation.h"
#include "input/hotkeys.h"

namespace talvorn {

// The platform's view of every key and extra mouse button of the session, whichever program has the
// focus. It only observes: every event still reaches the focused program.
class InputHooks : public KeyState {
 public:
  // A key (virtual-key code, mouse 0) or an extra mouse button (vk 0, mouse 1 or 2) went down or up.
  using eventFn = std::function<void(std::uint32_t vk, int mouse, bool down)>;
  // Starts the hook thread, which calls `onEvent` for each event; returns once it watches. Fails
  // when the platform gives no global input.
  virtual result<> start(eventFn onEvent) = 0;
  // Stops and joins the hook thread; idempotent.
  virtual void stop() = 0;
  // The page's bindings changed: hooks that see only bound combinations (a desktop's shortcut
  // service) register these.
  virtual void bindingsChanged(const std::map<std::string, binding>&) {}
};

class globalInput {
 public:
  globalInput(InputHooks& hooks, hotkeyTable::fireFn fire);
  // Stops the hooks first, so no event fires after the watchdog is gone.
  ~globalInput();
  globalInput(const globalInput&) = delete;
  globalInput& operator=(const globalInput&) = delete;

  // Starts the hooks and, with them, the release watchdog (a tick every 80 ms).
  result<> install();
  // Watches the foreground every 1.5 s while "ptt" is bound; `run` gets the page's script for each
  // elevated program found. Only where the hooks cannot see every window.
  void watchElevation(ForegroundProcesses& processes, std::uint32_t ownPid,
                      std::function<void(const std::string& script)> run);
  hotkeyTable& table() { return table_; }
  // The page's hotkey text (tnSetHotkeys): the table, then the hooks, learn the bindings.
  void setHotkeys(const std::string& text);

 private:
  InputHooks& hooks_;
  hotkeyTable table_;
  std::optional<elevationWatch> elevation_;
  // Last: they stop before what their ticks use.
  std::optional<ticker> releaseTicks_, elevationTicks_;
};

}  // namespace talvorn
