#pragma once
// The browser control on WebView2: environment and controller inside the host window, the bridge's
// transport into every document, web messages to the bridge after the trust check of their page, and
// the answers to permission requests. Everything here runs on the UI thread, a COM single-threaded
// apartment.
#include <windows.h>

#include <functional>
#include <optional>
#include <string>

#include "webhost/webview.h"
#include "webhost/webview2_abi_win.h"

namespace talvorn {

class Browser {
 public:
  Browser();
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  std::string DataPath;  // the user data folder; the runtime keeps its profile in `EBWebView` there
  bool DevToolsEnabled = false;
  std::function<void(const std::string&)> MessageCallback;  // the text of a trusted page's message
  std::function<bool(const std::string&)> AllowSource;      // which pages may call and get permissions

  // Creates the control inside `window`, pumping the thread's messages until it exists; nothing on
  // success. Failures are written to the standard error stream.
  std::optional<hostFailure> Embed(HWND window);
  void Resize();  // to the window's client area
  void Focus();   // now, or as soon as the control exists
  void Show();
  void Hide();
  void NotifyParentWindowPositionChanged();
  // Closes the control and lets go of the runtime's objects, before the window goes; idempotent.
  void Close();
  // These need the control; texts with a NUL character, which WebView2 cannot take, are dropped.
  void Navigate(const std::string& url);
  void NavigateToString(const std::string& html);  // the document's address is "about:blank"
  void Init(const std::string& js);                // runs at the start of every later document
  void Eval(const std::string& js);

 private:
  enum class stage { creating, ready, failed };
  template <class I>
  struct handler : I {
    Browser* owner;
  };

  static HRESULT STDMETHODCALLTYPE
  environmentCreated(wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* h, HRESULT hr,
                     wv2::ICoreWebView2Environment* env);
  static HRESULT STDMETHODCALLTYPE
  controllerCreated(wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h, HRESULT hr,
                    wv2::ICoreWebView2Controller* controller);
  static HRESULT STDMETHODCALLTYPE messageReceived(wv2::ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   wv2::ICoreWebView2* sender,
                                                   wv2::ICoreWebView2WebMessageReceivedEventArgs* args);
  static HRESULT STDMETHODCALLTYPE permissionRequested(wv2::ICoreWebView2PermissionRequestedEventHandler* h,
                                                       wv2::ICoreWebView2* sender,
                                                       wv2::ICoreWebView2PermissionRequestedEventArgs* args);
  void failed(const char* what, HRESULT hr);
  bool attach(wv2::ICoreWebView2Controller* controller);
  bool configure();
  bool trusted(const std::string& address) const;

  HWND hwnd_ = nullptr;
  stage stage_ = stage::creating;
  bool focusOnInit_ = false;
  wv2::ICoreWebView2Environment* environment_ = nullptr;
  wv2::ICoreWebView2Controller* controller_ = nullptr;
  wv2::ICoreWebView2* webview_ = nullptr;
  handler<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> envCompleted_;
  handler<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> controllerCompleted_;
  handler<wv2::ICoreWebView2WebMessageReceivedEventHandler> webMessageReceived_;
  handler<wv2::ICoreWebView2PermissionRequestedEventHandler> permissionRequested_;
};

}  // namespace talvorn
