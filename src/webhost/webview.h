#pragma once
// The host window: one native top-level window with the browser control, the UI thread's message
// loop and the dispatch queue that is the only way other threads reach the UI.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace talvorn {

using WindowHandle = std::uint64_t;

enum Hint { HintDefault = 0, HintFixedSize = 1, HintMinimum = 2, HintMaximum = 3 };

struct HostOptions {
  bool DevToolsEnabled = false;
  std::string DataPath;
  bool AutoFocus = false;
  std::string Title;
  unsigned Width = 0, Height = 0;
  unsigned IconResource = 0;
  bool CenterOnScreen = false;
  std::function<bool(const std::string&)> AllowSource;  // which pages may call the bridge
};

class WebView {
 public:
  virtual ~WebView() = default;
  virtual void Run() = 0;
  virtual void Dispatch(std::function<void()> f) = 0;
  virtual void Eval(const std::string& js) = 0;
  virtual void Init(const std::string& js) = 0;
  virtual void Navigate(const std::string& url) = 0;
  virtual void SetHtml(const std::string& html) = 0;
  virtual void SetSize(int width, int height, Hint hint) = 0;
  virtual WindowHandle Window() = 0;
  virtual void Destroy() = 0;
};

// Creates the window with its browser control on the calling (UI) thread; null when the browser
// control cannot be created.
std::unique_ptr<WebView> NewWithOptions(const HostOptions& options);

}  // namespace talvorn
