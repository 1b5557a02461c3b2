#pragma once
// The host window on Win32 with the WebView2 browser control.
#include "webhost/webview.h"

namespace talvorn {

class WinHostFactory final : public HostFactory {
 public:
  std::variant<std::unique_ptr<WebView>, hostFailure> create(const HostOptions& options) override;
};

}  // namespace talvorn
