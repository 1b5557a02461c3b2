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
  // Whether the document at an address is the service's own: only such a document, or one of the
  // program's own pages, gets bridge calls, answers, events and permissions, and only such an
  // address may be the window's document. Empty: every document is.
  std::function<bool(const std::string&)> AllowSource;
  // Called with the address of a document that calls the bridge without being allowed to.
  std::function<void(const std::string&)> Refused;
  // Called, on the UI thread, with an http(s) address the window will not show: the system's browser
  // opens it instead. It must not wait.
  std::function<void(const std::string&)> OpenOutside;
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
  // Runs `js` in the current document only when it is the service's (or one of the program's own
  // pages); dropped otherwise. What the program tells the page goes this way, never through Eval.
  virtual void Emit(const std::string& js) = 0;
  // The current document, as a number that EmitTo takes; UI thread.
  virtual std::uint64_t Document() const = 0;
  // Emit, only while the current document is still `document`: for what one page asked for.
  virtual void EmitTo(std::uint64_t document, const std::string& js) = 0;
  // `f` runs on the UI thread each time a new document takes the window, with whether it is trusted.
  // What was started for the previous document ends there; what a trusted page must learn on load
  // is sent there. It replaces the previous one; an empty one stops the calls.
  virtual void OnDocument(std::function<void(bool trusted)> f) = 0;
  // The origin ("https://host:port") of the current document when it is the service's, else "".
  // From any thread.
  virtual std::string TrustedOrigin() = 0;
  // Restores, shows and brings the window to the foreground.
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Destroy() = 0;

  // Makes `f` callable from every later document as the Promise-returning global `name`
  // (see makeCallable for what may be bound). Binding a name again replaces the function.
  template <class F>
  result<> Bind(const std::string& name, F&& f) {
    return BindCallable(name, makeCallable(std::forward<F>(f)));
  }
  virtual result<> BindCallable(const std::string& name, boundCallable c) = 0;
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
  result<> BindCallable(const std::string& name, boundCallable c) final;
  void Emit(const std::string& js) final;
  std::uint64_t Document() const final { return document_.serial; }
  void EmitTo(std::uint64_t document, const std::string& js) final;
  void OnDocument(std::function<void(bool trusted)> f) final;
  std::string TrustedOrigin() final;

  // Handles the text of one web message from the current document when it is trusted, on the UI
  // thread; the call's answer is dispatched, now or when the function completes its reply, and
  // reaches this document only.
  void msgcb(const std::string& text);
  // Looks the method up, checks and decodes the arguments and calls; the outcome goes to `r`.
  void callbinding(const std::string& method, const std::vector<nlohmann::json>& params, const reply& r);

 protected:
  // Settles one call in the page, on the UI thread. This form runs the resolve or reject script;
  // a browser that can call one constant function with arguments does that instead.
  virtual void settle(const settlement& s);
  // Whether `s` belongs to the current document; an answer for a document that is gone is dropped.
  bool current(const settlement& s);
  // Answers completed from now on are dropped; a platform host calls it first when it is destroyed,
  // so that no answer reaches a host that is half gone.
  void closeReplies();

  // A new top-level document announced itself, on the UI thread: `id` is its own id, `address` its
  // address, and `local` tells that it is one of the program's own pages. Answers and events of the
  // previous document are dropped from here on.
  void documentStarted(const std::string& id, const std::string& address, bool local);
  // One web message from the document with the id `id`: handled when that is the current document
  // and it is trusted, else dropped (a refused call is reported through Refused).
  void message(const std::string& id, const std::string& text);
  // Whether the current document is trusted; UI thread.
  bool documentTrusted() const { return document_.trusted; }

  std::function<bool(const std::string&)> allowSource;
  std::function<void(const std::string&)> refused;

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

  struct pageDocument {
    std::uint64_t serial = 0;  // counts the documents of this window; 0: none announced yet
    std::string id;
    std::string address;
    bool trusted = false;
  };
  pageDocument document_;      // UI thread
  std::string trustedOrigin_;  // under m
  std::function<void(bool)> documentListener_;
  std::uint64_t droppedAnswersOf_ = 0;  // the last document whose dropped answer was logged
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
