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
  for (auto& t : threads_) t.join();
}

void globalInput::setHotkeys(const std::string& text) {
  table_.setHotkeys(text);
  hooks_.bindingsChanged(table_.bindings());
}

result<> globalInput::install() {
  if (!threads_.empty()) return fail("hooks already installed");
  if (auto started =
          hooks_.start([this](std::uint32_t vk, int mouse, bool down) { table_.onInput(vk, mouse, down); });
      !started)
    return started;
  repeat(std::chrono::milliseconds(80), [this] { table_.watchdogTick(); });
  return {};
}

void globalInput::watchElevation(ForegroundProcesses& processes, std::uint32_t ownPid,
                                 std::function<void(const std::string& script)> run) {
  elevation_.emplace(processes, ownPid);
  repeat(std::chrono::milliseconds(1500), [this, run = std::move(run)] {
    if (auto script = elevation_->tick(table_.bound("ptt"))) run(*script);
  });
}

void globalInput::repeat(std::chrono::milliseconds period, std::function<void()> tick) {
  threads_.emplace_back([this, period, tick = std::move(tick)] {
    std::unique_lock lock(mu_);
    auto next = std::chrono::steady_clock::now() + period;
    while (!cv_.wait_until(lock, next, [this] { return stopping_; })) {
      lock.unlock();
      tick();
      lock.lock();
      next += period;
      // After a stall (a suspended machine) tick from now instead of catching up in a burst.
      if (const auto now = std::chrono::steady_clock::now(); next < now) next = now + period;
    }
  });
}

}  // namespace talvorn
