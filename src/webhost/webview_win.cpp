#include "webhost/webview.h"

namespace talvorn {

// The WebView2 edge is not built yet, so no browser control can be created on Windows: the start
// routine reports that as a missing browser runtime.
std::unique_ptr<WebView> NewWithOptions(const HostOptions&) {
  return nullptr;
}

}  // namespace talvorn
