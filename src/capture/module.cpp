#include "capture/module.h"

#include "base/settings.h"
#include "webhost/webview.h"

namespace talvorn {

StreamServers::StreamServers(const RunContext& run) {
  // Asked on the servers' threads: the host keeps the origin under its own lock.
  for (loopbackServer* server :
       {static_cast<loopbackServer*>(&capture), static_cast<loopbackServer*>(&audio)})
    server->allowOrigin([host = &run.host](const std::string& origin) {
      const std::string trusted = host->TrustedOrigin();
      return !trusted.empty() && origin == trusted;
    });
}

CaptureModule::CaptureModule(const RunContext& run, Deps deps)
    : ports_(deps.makePlatform(run.host)),
      tool_(std::move(deps.get), std::move(deps.origin), ports_.tool, std::move(deps.signedTool)),
      list_(*ports_.sources),
      capture_({deps.streams, tool_, *ports_.sources, ports_.start, ports_.encoders,
                [this](const gcReq& r, const std::string& encoder) {
                  return ports_.command(r, encoder, *ports_.sources);
                },
                settingsLang}) {}

CaptureModule::~CaptureModule() {
  stop();
}

void CaptureModule::stop() {
  capture_.cancel();
  work_.stop();
}

void CaptureModule::addFunctions(PageFunctions& f) {
  // Thumbnails and encoder starts take long: the Promise waits, the window does not.
  f.push_back(
      provide("tnCapList", [this](reply r) { (void)work_.post([this, r] { r.resolve(list_.gcList()); }); }));
  f.push_back(provide("tnCapStart", [this](const std::string& request, reply r) {
    (void)work_.post([this, request, r] { r.resolve(capture_.gcStart(request)); });
  }));
  f.push_back(provide("tnCapStop", [this] { stopCapture(); }));
}

void CaptureModule::documentChanged(bool) {
  stopCapture();
}

// At once for the stream under way, and again after a start that is still trying encoders.
void CaptureModule::stopCapture() {
  capture_.gcStop();
  (void)work_.post([this] { capture_.gcStop(); });
}

}  // namespace talvorn
