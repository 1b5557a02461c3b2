/*
 * Builds the two update workers for one run from a single set of dependencies and gives the page
 * four functions that only forward to them. The updater also gets a clock in Unix seconds. The
 * repair gets the runtime folder and whether a fixed runtime applies here.
 */
#include "update/module.h"

#include <chrono>

namespace talvorn {

UpdateModule::UpdateModule(const RunContext& run, Deps deps)
    : updates_({deps.get, deps.server, deps.shell, run.program, deps.exe, deps.version, deps.key,
                [] {
                  // Whole seconds since the epoch; updater::url appends this value to every
                  // request it builds.
                  return std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                      .count();
                }}),
      repair_({deps.get, deps.server, run.program, deps.runtimeFolder, deps.key, deps.fixedRuntime}) {}

void UpdateModule::stop() {
  repair_.stop();
  updates_.stop();
}

void UpdateModule::addFunctions(PageFunctions& f) {
  // A check can take minutes with its download: the Promise waits, the window does not.
  f.push_back(provide("tnCheckUpdate", [this](reply r) {
    updates_.checkForPage([r](const std::string& outcome) { r.resolve(outcome); });
  }));
  f.push_back(provide("tnUpdAsked", [this] { updates_.asked(); }));
  f.push_back(provide("tnFixWebView", [this] { return repair_.start(); }));
  f.push_back(provide("tnFixWebViewState", [this] { return repair_.state(); }));
}

}  // namespace talvorn
