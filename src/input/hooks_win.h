#pragma once
// Global input on Windows: low-level keyboard and mouse hooks on a thread of their own, with the
// message loop the system calls them from. They observe only: every event goes on to the next hook.
#include <memory>

#include "input/hooks.h"

namespace talvorn {

class WinHooks final : public InputHooks {
 public:
  // `module`: the executable's module handle (HINSTANCE), which the hooks are installed with.
  explicit WinHooks(void* module);
  ~WinHooks() override;
  WinHooks(const WinHooks&) = delete;
  WinHooks& operator=(const WinHooks&) = delete;

  result<> start(eventFn onEvent) override;
  void stop() override;
  modifiers held() const override;
  bool isDown(std::uint32_t vk, int mouse) const override;

  struct impl;

 private:
  std::unique_ptr<impl> p_;
};

}  // namespace talvorn
