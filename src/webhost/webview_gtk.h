#pragma once
// The host window on GTK 3 with a WebKitGTK browser control.
#include "webhost/webview.h"

namespace talvorn {

class GtkHostFactory final : public HostFactory {
 public:
  std::variant<std::unique_ptr<WebView>, hostFailure> create(const HostOptions& options) override;
};

}  // namespace talvorn
