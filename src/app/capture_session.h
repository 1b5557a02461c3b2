#pragma once
// Capture for one run: the loopback stream servers, the capture tool, the list of sources and the
// encoder, joined to the page's functions. Everything that waits runs on the session's own worker.
#include <functional>
#include <memory>
#include <string>

#include "base/worker.h"
#include "capture/encode.h"
#include "capture/sources.h"
#include "capture/streams.h"
#include "capture/tool.h"
#include "net/transport.h"
#include "page/table.h"

namespace talvorn {

class WebView;

class captureSession {
 public:
  using platformFn = std::function<capturePorts(WebView& host)>;

  captureSession(capturePorts ports, httpGetFn get, std::function<std::string()> origin);
  // Ends the capture and the tool's download, and waits for the work under way.
  ~captureSession();

  // tnCapList, tnCapStart, tnCapStop.
  pageFunctions functions();
  captureServer& streams() { return server_; }
  audioServer& audio() { return audio_; }

 private:
  capturePorts ports_;
  captureServer server_;
  audioServer audio_;
  toolSupply tool_;
  captureList list_;
  screenCapture capture_;
  worker work_;  // last: it stops before what its tasks use
};

}  // namespace talvorn
