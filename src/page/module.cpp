/*
 * Wires one run's page part. The constructor builds the page functions' context, a load watchdog
 * fed with the health check and the host's SetHtml and Navigate, and, when an Autostart is given,
 * the settings ports. addFunctions hands all their bridge functions to the table.
 */
#include "page/module.h"

#include "base/startlog.h"
#include "webhost/webview.h"

namespace talvorn {

// Members are built in declaration order, so waits_ and clock_ exist before context_ and watchdog_
// take references to them; the host calls are dispatched rather than made on the calling thread.
PageModule::PageModule(const RunContext& run, Deps deps)
    : program_(run.program),
      context_{deps.shell,       std::move(deps.takeLastCrash),
               deps.streaming,   deps.currentServer,
               deps.googleCerts, waits_},
      watchdog_({[get = deps.get](const std::string& o, const std::function<bool()>& cancelled) {
                   return reachable(get, o, cancelled);
                 },
                 [host = &run.host](std::string html) {
                   host->Dispatch([host, html = std::move(html)] { host->SetHtml(html); });
                 },
                 [host = &run.host](std::string address) {
                   host->Dispatch([host, address = std::move(address)] { host->Navigate(address); });
                 },
                 run.program, deps.currentServer, clock_, deps.readyWait}) {
  if (deps.autostart)
    config_.emplace(configPorts{*deps.autostart, deps.currentServer, deps.version,
                                std::move(deps.currentGame), std::move(deps.elevated),
                                std::move(deps.refreshTip), std::move(deps.wakePresence),
                                [this] { watchdog_.loadNewServer(); }, startLog});
}

void PageModule::stop() {
  watchdog_.stop();
  waits_.stop();
}

void PageModule::addFunctions(PageFunctions& f) {
  for (auto& own : pageOwnFunctions(context_)) f.push_back(std::move(own));
  if (config_)
    for (auto& c : configFunctions(*config_)) f.push_back(std::move(c));
  for (auto& w : watchdogFunctions(watchdog_, program_)) f.push_back(std::move(w));
}

}  // namespace talvorn
