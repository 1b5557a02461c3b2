#include "input/hooks.h"

#include <chrono>
#include <utility>

namespace talvorn {

globalInput::globalInput(InputHooks& hooks, hotkeyTable::fireFn fire)
    : hooks_(hooks), table_(hooks, std::move(fire)) {}

globalInput::~globalInput() {
  hooks_.stop();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
}

result<> globalInput::install() {
  if (watchdog_.joinable()) return fail("hooks already installed");
  if (auto started =
          hooks_.start([this](std::uint32_t vk, int mouse, bool down) { table_.onInput(vk, mouse, down); });
      !started)
    return started;
  watchdog_ = std::thread([this] { watch(); });
  return {};
}

void globalInput::watch() {
  constexpr auto tick = std::chrono::milliseconds(80);
  std::unique_lock lock(mu_);
  auto next = std::chrono::steady_clock::now() + tick;
  while (!cv_.wait_until(lock, next, [this] { return stopping_; })) {
    lock.unlock();
    table_.watchdogTick();
    lock.lock();
    next += tick;
    // After a stall (a suspended machine) tick from now instead of catching up in a burst.
    if (const auto now = std::chrono::steady_clock::now(); next < now) next = now + tick;
  }
}

}  // namespace talvorn
