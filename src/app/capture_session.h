#pragma once
// Screen capture for one run: the capture tool, the list of sources and the
// encoder, joined to the page's functions. Everything that waits runs on the session's own worker.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/worker.h"
#include "capture/loopback/streams.h"
#include "capture/screen/encode.h"
#include "capture/screen/sources.h"
#include "capture/screen/tool.h"
#include "net/transport.h"
#include "page/table.h"
#include "update/crypto.h"

namespace talvorn {

class WebView;

class captureSession {
 public:
  using platformFn = std::function<capturePorts(WebView& host)>;

  // `streams` serves the capture; it outlives the session. Only a tool signed with `key` is downloaded;
  // without one, only the system's tool is run.
  captureSession(capturePorts ports, captureServer& streams, httpGetFn get,
                 std::function<std::string()> origin, const std::optional<ed25519Key>& key);
  // Ends the capture and the tool's download, and waits for the work under way.
  ~captureSession();

  // tnCapList, tnCapStart, tnCapStop.
  pageFunctions functions();
  // The page that started the capture is gone: the capture ends, as by tnCapStop.
  void pageGone();

 private:
  capturePorts ports_;
  toolSupply tool_;
  captureList list_;
  screenCapture capture_;
  worker work_;  // last: it stops before what its tasks use
};

}  // namespace talvorn
