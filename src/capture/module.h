#pragma once
// Screen and window capture for one run: the capture tool, the list of sources and the encoder,
// joined to the page's functions. Everything that waits runs on the module's own worker.
#include <functional>
#include <string>

#include "base/worker.h"
#include "capture/loopback/streams.h"
#include "capture/screen/encode.h"
#include "capture/screen/sources.h"
#include "capture/screen/tool.h"
#include "net/transport.h"
#include "webhost/module.h"

namespace talvorn {

// The loopback servers the page reads captures, sounds and picked files from. Added before the modules
// that publish to them, so they outlive those.
class StreamServers final : public Module {
 public:
  // Only the service's document on screen may read the streams, not a page elsewhere that learns an
  // address.
  explicit StreamServers(const RunContext& run);

  captureServer capture;
  audioServer audio;
};

class CaptureModule final : public Module {
 public:
  using PlatformFn = std::function<capturePorts(WebView& host)>;
  struct Deps {
    PlatformFn makePlatform;
    captureServer& streams;  // serves the capture; outlives the module
    httpGetFn get;
    std::function<std::string()> origin;
    // Whether a downloaded tool is signed; none: only the system's tool is run.
    signatureCheck signedTool;
  };

  CaptureModule(const RunContext& run, Deps deps);
  // Ends the capture and the tool's download, and waits for the work under way.
  ~CaptureModule() override;

  // tnCapList, tnCapStart, tnCapStop.
  void addFunctions(PageFunctions& into) override;
  // The page that started the capture is gone: the capture ends, as by tnCapStop.
  void documentChanged(bool trusted) override;
  void stop() override;

 private:
  void stopCapture();

  capturePorts ports_;
  toolSupply tool_;
  captureList list_;
  screenCapture capture_;
  worker work_;  // last: it stops before what its tasks use
};

}  // namespace talvorn
