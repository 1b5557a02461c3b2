#pragma once
// Global input for one run: the platform's hooks feed the page's bindings, and a watchdog repairs a
// push-to-talk release that the hooks missed.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/result.h"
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
  hotkeyTable& table() { return table_; }

 private:
  void watch();

  InputHooks& hooks_;
  hotkeyTable table_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // under mu_
  std::thread watchdog_;
};

}  // namespace talvorn
