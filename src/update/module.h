#pragma once
// Self-update and the browser runtime's repair for one run, with the page's functions for both.
#include <functional>
#include <optional>
#include <string>

#include "net/transport.h"
#include "update/crypto.h"
#include "update/runtime.h"
#include "update/updater.h"
#include "webhost/module.h"

namespace talvorn {

class Shell;

class UpdateModule final : public Module {
 public:
  struct Deps {
    httpGetFn get;
    std::function<std::string()> server;  // the origin in force, asked before every check
    Shell& shell;
    std::string exe;      // the running executable's path
    std::string version;  // the running program's
    // What updates and downloads are signed with; none: nothing is installed or repaired.
    std::optional<ed25519Key> key;
    std::string runtimeFolder;  // where a downloaded browser runtime goes
    bool fixedRuntime = false;  // whether the platform can run a downloaded runtime
  };

  UpdateModule(const RunContext& run, Deps deps);

  // tnCheckUpdate, tnUpdAsked, tnFixWebView, tnFixWebViewState.
  void addFunctions(PageFunctions& into) override;
  // The old executable's clean-up and the periodic check.
  void start() override { updates_.start(); }
  void stop() override;

 private:
  updater updates_;
  runtimeRepair repair_;
};

}  // namespace talvorn
