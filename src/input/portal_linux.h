#pragma once
// Global shortcuts through the desktop's portal, for Wayland sessions, where no client sees the
// input of others: the page's combinations are registered with the desktop, which reports each one's
// press and release.
#include <memory>
#include <string>

#include "input/hooks.h"

namespace talvorn {

class PortalHooks final : public InputHooks {
 public:
  // On the session bus, or on the bus at `address` (tests).
  explicit PortalHooks(std::string address = "");
  ~PortalHooks() override;
  PortalHooks(const PortalHooks&) = delete;
  PortalHooks& operator=(const PortalHooks&) = delete;

  // Whether the session is a Wayland one.
  static bool waylandSession();
  // Whether the bus offers the global-shortcuts portal; waits for the bus (start-up only).
  bool available();

  result<> start(eventFn onEvent) override;
  void stop() override;
  void bindingsChanged(const std::map<std::string, binding>& bindings) override;
  modifiers held() const override;
  bool isDown(std::uint32_t vk, int mouse) const override;

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

// The portal's preferred trigger for a combination ("CTRL+SHIFT+m"); "" when the key has no name
// there (the user then chooses it in the desktop's dialog).
std::string portalTrigger(const binding& b);

}  // namespace talvorn
