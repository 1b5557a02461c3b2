/*
 * Connects one run's global input: the hooks' events go to the hotkey table, and tickers drive the
 * table's release watchdog and, optionally, the elevation watch. The tickers capture this, so they
 * have to stop before table_ and elevation_ are destroyed.
 */
#include "input/hooks.h"

#include <chrono>
#include <utility>

namespace talvorn {

globalInput::globalInput(InputHooks& hooks, hotkeyTable::fireFn fire)
    : hooks_(hooks), table_(hooks, std::move(fire)) {}

globalInput::~globalInput() {
  hooks_.stop();
  elevationTicks_.reset();
  releaseTicks_.reset();
}

void globalInput::setHotkeys(const std::string& text) {
  table_.setHotkeys(text);
  hooks_.bindingsChanged(table_.bindings());
}

result<> globalInput::install() {
  // releaseTicks_ marks an installed set. A second call fails before the hooks are touched, and a
  // failed start leaves it empty, so install can be called again.
  if (releaseTicks_) return fail("hooks already installed");
  if (auto started =
          hooks_.start([this](std::uint32_t vk, int mouse, bool down) { table_.onInput(vk, mouse, down); });
      !started)
    return started;
  releaseTicks_.emplace(std::chrono::milliseconds(80), [this] {
    table_.watchdogTick();
    return true;
  });
  return {};
}

void globalInput::watchElevation(ForegroundProcesses& processes, std::uint32_t ownPid,
                                 std::function<void(const std::string& script)> run) {
  elevation_.emplace(processes, ownPid);
  elevationTicks_.emplace(std::chrono::milliseconds(1500), [this, run = std::move(run)] {
    if (auto script = elevation_->tick(table_.bound("ptt"))) run(*script);
    return true;
  });
}

}  // namespace talvorn
