#pragma once
// The host window on GTK 3 with a WebKitGTK browser control.
#include <functional>
#include <utility>

#include "webhost/webview.h"

namespace talvorn {

class GtkHostFactory final : public HostFactory {
 public:
  // `scriptEngineStarted` is called once on the UI thread when the browser engine's script library
  // has started in this process (it does with the first message from a page).
  explicit GtkHostFactory(std::function<void()> scriptEngineStarted = {})
      : scriptEngineStarted_(std::move(scriptEngineStarted)) {}
  std::variant<std::unique_ptr<WebView>, hostFailure> create(const HostOptions& options) override;

 private:
  std::function<void()> scriptEngineStarted_;
};

}  // namespace talvorn
