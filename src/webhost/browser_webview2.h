#pragma once
// The browser control on WebView2: environment and controller inside the host window, the bridge's
// transport into every top-level document, its web messages told apart by document, the window's
// navigations and new windows, and the answers to permission requests. Everything here runs on the UI
// thread, a COM single-threaded apartment.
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
  // A top-level document announced itself: its own id, its address, and whether the program loaded
  // it as one of its own pages.
  std::function<void(const std::string& id, const std::string& address, bool local)> DocumentStarted;
  // A call of the top-level document with that id, before any trust check.
  std::function<void(const std::string& id, const std::string& text)> MessageCallback;
  std::function<bool(const std::string&)> AllowSource;  // which addresses are the service's
  // The origin of the current document when it is trusted, else "".
  std::function<std::string()> TrustedOrigin;
  std::function<void(const std::string&)> OpenOutside;  // an http(s) address for the system's browser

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
  static HRESULT STDMETHODCALLTYPE navigationStarting(wv2::ICoreWebView2NavigationStartingEventHandler* h,
                                                      wv2::ICoreWebView2* sender,
                                                      wv2::ICoreWebView2NavigationStartingEventArgs* args);
  static HRESULT STDMETHODCALLTYPE newWindowRequested(wv2::ICoreWebView2NewWindowRequestedEventHandler* h,
                                                      wv2::ICoreWebView2* sender,
                                                      wv2::ICoreWebView2NewWindowRequestedEventArgs* args);
  void failed(const char* what, HRESULT hr);
  bool attach(wv2::ICoreWebView2Controller* controller);
  bool configure();
  void received(const std::wstring& raw, wv2::ICoreWebView2WebMessageReceivedEventArgs* args);
  // An address the window does not show: an http(s) one opens in the system's browser.
  void elsewhere(const std::string& address);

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
  handler<wv2::ICoreWebView2NavigationStartingEventHandler> navigationStarting_;
  handler<wv2::ICoreWebView2NewWindowRequestedEventHandler> newWindowRequested_;
  bool ownPagePending_ = false;  // NavigateToString loads one of the program's pages
};

}  // namespace talvorn
