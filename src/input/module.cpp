/*
 * Connects the global input hooks to the page for one run. The constructor builds the input only
 * when hooks were given. start installs them and, unless the process already runs elevated,
 * watches the foreground for elevated programs. The page functions set hotkeys or ask for an
 * elevated restart on the prompts worker.
 */
#include "input/module.h"

#include "base/program.h"
#include "base/startlog.h"

namespace talvorn {

InputModule::InputModule(const RunContext& run, Deps deps) : run_(run), deps_(std::move(deps)) {
  if (deps_.hooks) input_.emplace(*deps_.hooks, deps_.fire);
}

void InputModule::start() {
  if (!input_) return;
  // A failed install is only logged, and start still goes on to set up the elevation watch.
  if (auto installed = input_->install(); !installed) startLog("hooks: " + installed.error());
  if (deps_.foreground && !(deps_.elevated && deps_.elevated()))
    input_->watchElevation(*deps_.foreground, deps_.ownProcess, run_.emit);
}

void InputModule::stop() {
  prompts_.stop();
  input_.reset();
}

void InputModule::addFunctions(PageFunctions& f) {
  f.push_back(provide("tnSetHotkeys", [this](const std::string& text) {
    if (input_) input_->setHotkeys(text);
  }));
  f.push_back(provide("tnRunAsAdmin", [this](reply r) {
    if (!deps_.runElevated) return r.resolve(false);
    (void)prompts_.post([this, r] {
      const bool started = deps_.runElevated();
      r.resolve(started);
      if (!started) return;
      deps_.sleep(std::chrono::milliseconds(300));  // the page gets its answer before the window goes
      // This runs only after an elevated copy has started; a failed start leaves this run going.
      run_.program.quit();
    });
  }));
}

}  // namespace talvorn
