#pragma once
// The host window: one native top-level window with the browser control, the UI thread's message
// loop and the dispatch queue that is the only way other threads reach the UI.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "webhost/bridge.h"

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
  // When set and true, the browser stays visible while the window is minimised or hidden; read on
  // the UI thread.
  std::function<bool()> KeepVisible;
  // When set, called on the UI thread when the session or a terminal asks the program to end (on
  // Linux SIGTERM, SIGHUP or SIGINT), with the signal's name.
  std::function<void(const std::string& signal)> EndRequested;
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
  // Restores, shows and brings the window to the foreground.
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Destroy() = 0;

  // Makes `f` callable from every later document as the Promise-returning global `name`
  // (see makeCallable for what may be bound). Binding a name again replaces the function.
  template <class F>
  errorValue Bind(const std::string& name, F&& f) {
    return BindCallable(name, makeCallable(std::forward<F>(f)));
  }
  virtual errorValue BindCallable(const std::string& name, boundCallable c) = 0;
};

// What every host shares whatever the platform: the dispatch queue and the bridge table under one
// mutex, and the handling of the page's calls. A platform host supplies the loop, the wake-up and
// the browser operations.
class webviewBase : public WebView {
 public:
  webviewBase();
  ~webviewBase() override;

  // Appends under the mutex and wakes the loop; from any thread.
  void Dispatch(std::function<void()> f) final;
  errorValue BindCallable(const std::string& name, boundCallable c) final;

  // Handles the text of one web message from a trusted page, on the UI thread; the call's answer is
  // dispatched, now or when the function completes its reply.
  void msgcb(const std::string& text);
  // Looks the method up, checks and decodes the arguments and calls; the outcome goes to `r`.
  void callbinding(const std::string& method, const std::vector<nlohmann::json>& params, const reply& r);

 protected:
  // Settles one call in the page, on the UI thread. This form runs the resolve or reject script;
  // a browser that can call one constant function with arguments does that instead.
  virtual void settle(const settlement& s);
  // Answers completed from now on are dropped; a platform host calls it first when it is destroyed,
  // so that no answer reaches a host that is half gone.
  void closeReplies();

  // Makes the UI thread's loop call drain() soon; from any thread, under the queue's mutex, so it
  // must not take a lock that is held while drain() runs.
  virtual void wake() = 0;
  // Runs, on the UI thread, everything queued so far, in queue order. What those closures queue
  // waits for the next wake-up.
  void drain();

 private:
  std::mutex m;
  std::map<std::string, std::shared_ptr<const boundCallable>> bindings;
  std::vector<std::function<void()>> dispatchq;
  std::shared_ptr<replyChannel> replies;
};

// Why no host window could be made.
enum class hostFailure {
  runtimeMissing,  // the browser runtime is not installed (the user is sent to its download page)
  noDisplay,       // there is no desktop to show a window on
  engineFailed,    // the browser engine is present but could not start
  closed,          // the window was closed before its browser was ready: the program ends quietly
};

// Makes the host window with its browser control, on the calling (UI) thread.
class HostFactory {
 public:
  virtual ~HostFactory() = default;
  virtual std::variant<std::unique_ptr<WebView>, hostFailure> create(const HostOptions& options) = 0;
};

}  // namespace talvorn
