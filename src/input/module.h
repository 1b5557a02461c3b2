#pragma once
// The session's global input for one run: hotkeys and push-to-talk while other programs have the
// focus, the watch for elevated programs the hooks cannot see, and the elevated restart.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/worker.h"
#include "input/elevation.h"
#include "input/hooks.h"
#include "webhost/module.h"

namespace talvorn {

class InputModule final : public Module {
 public:
  struct Deps {
    // None: the page's hotkeys stay inside the page.
    InputHooks* hooks = nullptr;
    hotkeyTable::fireFn fire;
    // Where the hooks miss input to elevated windows: the foreground's processes, watched for them.
    ForegroundProcesses* foreground = nullptr;
    std::uint32_t ownProcess = 0;
    // Whether this process runs elevated; none: never.
    std::function<bool()> elevated;
    // Starts an elevated copy of the program, true when it was started; none: nothing to elevate to.
    std::function<bool()> runElevated;
    std::function<void(std::chrono::milliseconds)> sleep;
  };

  InputModule(const RunContext& run, Deps deps);

  // tnSetHotkeys, tnRunAsAdmin.
  void addFunctions(PageFunctions& into) override;
  // Installs the hooks and the elevation watch.
  void start() override;
  // Stops the hooks and their watchdog, and drops an elevation prompt not yet asked.
  void stop() override;

 private:
  RunContext run_;
  Deps deps_;
  std::optional<globalInput> input_;
  worker prompts_;  // the elevation prompt may stay open long: it is asked for off the UI thread
};

}  // namespace talvorn
