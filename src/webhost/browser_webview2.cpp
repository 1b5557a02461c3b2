#include "webhost/browser_webview2.h"

#include <cstdio>

#include "base/os.h"
#include "base/uithread.h"
#include "base/utf16_win32.h"
#include "webhost/webview2_loader_win.h"

namespace talvorn {
namespace {

using namespace wv2;

// Handlers answer for IUnknown and their own interface. They live inside the Browser, which closes
// the controller (and with it every registration) before it goes, so counting references buys nothing.
template <class I, const GUID& iid>
HRESULT STDMETHODCALLTYPE queryInterface(I* self, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid)) {
    *out = self;
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}
template <class I>
ULONG STDMETHODCALLTYPE fixedCount(I*) {
  return 1;
}

template <class I, const GUID& iid, class Invoke>
constexpr auto handlerVtbl(Invoke invoke) {
  using V = std::remove_cvref_t<decltype(*I{}.lpVtbl)>;
  return V{queryInterface<I, iid>, fixedCount<I>, fixedCount<I>, invoke};
}

// A text WebView2 handed out, in UTF-8; the runtime's copy is freed.
std::string taken(LPWSTR s) {
  if (!s) return {};
  std::string text = narrow(s);
  CoTaskMemFree(s);
  return text;
}

bool hasNul(const std::string& s) {
  return s.find('\0') != std::string::npos;
}

constexpr const char* transportScript = "window.external={invoke:s=>window.chrome.webview.postMessage(s)}";

}  // namespace

Browser::Browser() {
  static constexpr auto envVtbl =
      handlerVtbl<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                  IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(environmentCreated);
  static constexpr auto controllerVtbl =
      handlerVtbl<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                  IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(controllerCreated);
  static constexpr auto messageVtbl =
      handlerVtbl<ICoreWebView2WebMessageReceivedEventHandler,
                  IID_ICoreWebView2WebMessageReceivedEventHandler>(messageReceived);
  static constexpr auto permissionVtbl =
      handlerVtbl<ICoreWebView2PermissionRequestedEventHandler,
                  IID_ICoreWebView2PermissionRequestedEventHandler>(permissionRequested);
  envCompleted_ = {{&envVtbl}, this};
  controllerCompleted_ = {{&controllerVtbl}, this};
  webMessageReceived_ = {{&messageVtbl}, this};
  permissionRequested_ = {{&permissionVtbl}, this};
}

Browser::~Browser() {
  Close();
}

// Closing the controller removes every handler registration, so no event reaches a Browser that is gone.
void Browser::Close() {
  if (controller_) {
    controller_->lpVtbl->Close(controller_);
    controller_->lpVtbl->Release(controller_);
    controller_ = nullptr;
  }
  if (webview_) webview_->lpVtbl->Release(webview_);
  webview_ = nullptr;
  if (environment_) environment_->lpVtbl->Release(environment_);
  environment_ = nullptr;
  stage_ = stage::failed;
}

std::optional<hostFailure> Browser::Embed(HWND window) {
  hwnd_ = window;
  auto runtime = loadRuntime(widen(exeDir()));
  if (!runtime) {
    std::fprintf(stderr, "Error calling Webview2Loader: %s\n", runtime.error().c_str());
    return hostFailure::runtimeMissing;
  }
  HRESULT hr = (*runtime)(widen(DataPath), &envCompleted_);
  if (hr != S_OK) {
    std::fprintf(stderr, "Result: %08lx\n", static_cast<unsigned long>(hr));
    return hostFailure::runtimeMissing;
  }
  // The runtime answers through the thread's messages; the window may be closed meanwhile.
  while (stage_ == stage::creating) {
    MSG msg;
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) return hostFailure::closed;
    if (got < 0) {
      failed("Waiting for the browser control failed with", HRESULT_FROM_WIN32(GetLastError()));
      break;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (stage_ == stage::failed) return hostFailure::runtimeMissing;
  Init(transportScript);
  return std::nullopt;
}

void Browser::failed(const char* what, HRESULT hr) {
  std::fprintf(stderr, "%s %08lx\n", what, static_cast<unsigned long>(hr));
  stage_ = stage::failed;
}

HRESULT STDMETHODCALLTYPE
Browser::environmentCreated(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* h, HRESULT hr,
                            ICoreWebView2Environment* env) {
  Browser* me = static_cast<handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>*>(h)->owner;
  if (me->stage_ != stage::creating) return S_OK;
  if (FAILED(hr) || !env) {
    me->failed("Creating environment failed with", FAILED(hr) ? hr : E_POINTER);
    return S_OK;
  }
  env->lpVtbl->AddRef(env);
  me->environment_ = env;
  hr = env->lpVtbl->CreateCoreWebView2Controller(env, me->hwnd_, &me->controllerCompleted_);
  if (FAILED(hr)) me->failed("Creating controller failed with", hr);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE
Browser::controllerCreated(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h, HRESULT hr,
                           ICoreWebView2Controller* controller) {
  Browser* me = static_cast<handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>*>(h)->owner;
  if (me->stage_ != stage::creating) return S_OK;
  if (FAILED(hr) || !controller) {
    me->failed("Creating controller failed with", FAILED(hr) ? hr : E_POINTER);
    return S_OK;
  }
  if (!me->attach(controller) || !me->configure()) return S_OK;
  me->stage_ = stage::ready;
  if (me->focusOnInit_) me->Focus();
  return S_OK;
}

bool Browser::attach(ICoreWebView2Controller* controller) {
  controller->lpVtbl->AddRef(controller);
  controller_ = controller;
  HRESULT hr = controller->lpVtbl->get_CoreWebView2(controller, &webview_);
  if (FAILED(hr) || !webview_) {
    webview_ = nullptr;
    failed("Getting the web view failed with", FAILED(hr) ? hr : E_POINTER);
    return false;
  }
  EventRegistrationToken token;
  hr = webview_->lpVtbl->add_WebMessageReceived(webview_, &webMessageReceived_, &token);
  if (SUCCEEDED(hr)) hr = webview_->lpVtbl->add_PermissionRequested(webview_, &permissionRequested_, &token);
  if (FAILED(hr)) {
    failed("Registering the browser's events failed with", hr);
    return false;
  }
  return true;
}

// Context menus on (copy and paste), developer tools as asked; the password store and autofill
// of the fourth settings version are taken when the runtime has them.
bool Browser::configure() {
  ICoreWebView2Settings* s = nullptr;
  HRESULT hr = webview_->lpVtbl->get_Settings(webview_, &s);
  if (FAILED(hr) || !s) {
    failed("Getting the browser settings failed with", FAILED(hr) ? hr : E_POINTER);
    return false;
  }
  hr = s->lpVtbl->put_AreDefaultContextMenusEnabled(s, TRUE);
  if (SUCCEEDED(hr)) hr = s->lpVtbl->put_AreDevToolsEnabled(s, DevToolsEnabled ? TRUE : FALSE);
  ICoreWebView2Settings4* s4 = nullptr;
  if (SUCCEEDED(hr) &&
      SUCCEEDED(s->lpVtbl->QueryInterface(s, IID_ICoreWebView2Settings4, reinterpret_cast<void**>(&s4))) &&
      s4) {
    s4->lpVtbl->put_IsPasswordAutosaveEnabled(s4, TRUE);
    s4->lpVtbl->put_IsGeneralAutofillEnabled(s4, TRUE);
    s4->lpVtbl->Release(s4);
  }
  s->lpVtbl->Release(s);
  if (FAILED(hr)) failed("Setting the browser settings failed with", hr);
  return SUCCEEDED(hr);
}

bool Browser::trusted(const std::string& address) const {
  return !AllowSource || (!address.empty() && AllowSource(address));
}

// WebView2 hands this event only the top-level document's messages; a frame's go to the frame's
// own event, which is never registered.
HRESULT STDMETHODCALLTYPE Browser::messageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   ICoreWebView2*,
                                                   ICoreWebView2WebMessageReceivedEventArgs* args) {
  Browser* me = static_cast<handler<ICoreWebView2WebMessageReceivedEventHandler>*>(h)->owner;
  LPWSTR raw = nullptr;
  if (FAILED(args->lpVtbl->TryGetWebMessageAsString(args, &raw))) raw = nullptr;  // not a string: empty text
  const std::wstring wide = raw ? raw : L"";
  if (raw) CoTaskMemFree(raw);
  LPWSTR source = nullptr;
  if (me->AllowSource && FAILED(args->lpVtbl->get_Source(args, &source))) source = nullptr;
  if (me->trusted(taken(source)) && me->MessageCallback) me->MessageCallback(narrow(wide));
  // Every message comes back to the page as a `message` event with its own text.
  if (me->webview_) me->webview_->lpVtbl->PostWebMessageAsString(me->webview_, wide.c_str());
  return S_OK;
}

// Permissions (microphone, camera, notifications, clipboard …) go only to a trusted page asking in
// a trusted top-level document.
HRESULT STDMETHODCALLTYPE Browser::permissionRequested(ICoreWebView2PermissionRequestedEventHandler* h,
                                                       ICoreWebView2* sender,
                                                       ICoreWebView2PermissionRequestedEventArgs* args) {
  Browser* me = static_cast<handler<ICoreWebView2PermissionRequestedEventHandler>*>(h)->owner;
  LPWSTR top = nullptr, uri = nullptr;
  if (!sender || FAILED(sender->lpVtbl->get_Source(sender, &top))) top = nullptr;
  if (FAILED(args->lpVtbl->get_Uri(args, &uri))) uri = nullptr;
  const std::string page = taken(top), asking = taken(uri);
  const bool allow = me->trusted(page) && (asking == page || me->trusted(asking));
  args->lpVtbl->put_State(args, allow ? permissionAllow : permissionDeny);
  return S_OK;
}

void Browser::Resize() {
  if (!controller_) return;
  RECT r;
  if (GetClientRect(hwnd_, &r)) controller_->lpVtbl->put_Bounds(controller_, r);
}

void Browser::Focus() {
  if (controller_)
    controller_->lpVtbl->MoveFocus(controller_, moveFocusProgrammatic);
  else
    focusOnInit_ = true;
}

void Browser::Show() {
  if (controller_) controller_->lpVtbl->put_IsVisible(controller_, TRUE);
}

void Browser::Hide() {
  if (controller_) controller_->lpVtbl->put_IsVisible(controller_, FALSE);
}

void Browser::NotifyParentWindowPositionChanged() {
  if (controller_) controller_->lpVtbl->NotifyParentWindowPositionChanged(controller_);
}

void Browser::Navigate(const std::string& url) {
  if (webview_ && !hasNul(url)) webview_->lpVtbl->Navigate(webview_, widen(url).c_str());
}

void Browser::NavigateToString(const std::string& html) {
  if (webview_ && !hasNul(html)) webview_->lpVtbl->NavigateToString(webview_, widen(html).c_str());
}

void Browser::Init(const std::string& js) {
  if (webview_ && !hasNul(js))
    webview_->lpVtbl->AddScriptToExecuteOnDocumentCreated(webview_, widen(js).c_str(), nullptr);
}

void Browser::Eval(const std::string& js) {
  requireUIThread("a script for the page");
  if (webview_ && !hasNul(js)) webview_->lpVtbl->ExecuteScript(webview_, widen(js).c_str(), nullptr);
}

}  // namespace talvorn
