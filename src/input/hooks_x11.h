#pragma once
// Global input on X11: XInput2 raw events of the whole X session, read on a thread with its own
// connection. It observes only (no grab), so every event still reaches the focused client.
#include <cstdint>
#include <memory>
#include <optional>

#include "input/hooks.h"

namespace talvorn {

class X11Hooks final : public InputHooks {
 public:
  X11Hooks();
  ~X11Hooks() override;
  X11Hooks(const X11Hooks&) = delete;
  X11Hooks& operator=(const X11Hooks&) = delete;

  result<> start(eventFn onEvent) override;
  void stop() override;
  modifiers held() const override;
  bool isDown(std::uint32_t vk, int mouse) const override;

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

// The virtual-key code of an X keycode by the key's physical position (evdev code = keycode - 8),
// so a binding holds whatever the layout; unset for keys no binding can name.
std::optional<std::uint32_t> virtualKeyOfX(unsigned keycode);

}  // namespace talvorn
