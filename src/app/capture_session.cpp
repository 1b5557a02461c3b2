#include "app/capture_session.h"

#include "base/settings.h"
#include "update/updater.h"

namespace talvorn {

namespace {

// The capture tool is signed as updates are, with the same key; without a key nothing can be shown
// signed, so no tool is downloaded.
signatureCheck toolSignatureCheck(const std::optional<ed25519Key>& key) {
  if (!key) return nullptr;
  return [key](std::string_view signature, std::string_view digest) {
    return signatureValid(key, signature, digest);
  };
}

}  // namespace

captureSession::captureSession(capturePorts ports, captureServer& streams, httpGetFn get,
                               std::function<std::string()> origin, const std::optional<ed25519Key>& key)
    : ports_(std::move(ports)),
      tool_(std::move(get), std::move(origin), ports_.tool, toolSignatureCheck(key)),
      list_(*ports_.sources),
      capture_({streams, tool_, *ports_.sources, ports_.start, ports_.encoders,
                [this](const gcReq& r, const std::string& encoder) {
                  return ports_.command(r, encoder, *ports_.sources);
                },
                settingsLang}) {}

captureSession::~captureSession() {
  capture_.cancel();
  work_.stop();
}

pageFunctions captureSession::functions() {
  pageFunctions f;
  // Thumbnails and encoder starts take long: the Promise waits, the window does not.
  f.push_back(
      provide("tnCapList", [this](reply r) { (void)work_.post([this, r] { r.resolve(list_.gcList()); }); }));
  f.push_back(provide("tnCapStart", [this](const std::string& request, reply r) {
    (void)work_.post([this, request, r] { r.resolve(capture_.gcStart(request)); });
  }));
  f.push_back(provide("tnCapStop", [this] { pageGone(); }));
  return f;
}

// At once for the stream under way, and again after a start that is still trying encoders.
void captureSession::pageGone() {
  capture_.gcStop();
  (void)work_.post([this] { capture_.gcStop(); });
}

}  // namespace talvorn
