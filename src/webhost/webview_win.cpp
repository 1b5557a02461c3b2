#include "webhost/webview_win.h"

namespace talvorn {

// The WebView2 edge is not built yet, so no browser control can be created on Windows: the start
// routine reports that as a missing browser runtime.
std::variant<std::unique_ptr<WebView>, hostFailure> WinHostFactory::create(const HostOptions&) {
  return hostFailure::runtimeMissing;
}

}  // namespace talvorn
