#include "webhost/browser_webview2.h"

#include <cstdio>
#include <string_view>
#include <utility>

#include "base/os.h"
#include "base/startlog.h"
#include "base/uithread.h"
#include "base/utf16_win32.h"
#include "net/url.h"
#include "webhost/bridge.h"
#include "webhost/navigation.h"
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

// WebView2 hands the web view's event only the top-level document's messages, with that document's
// address, but cannot tell one document from the next at the same address: a page that is gone could
// still be answered. Each top-level document therefore makes an id of its own, which only it can read,
// announces itself with it ("h") and prefixes each call with it ("c"). postMessage is taken before any
// page script runs, so a page cannot put itself between its calls and the program.
std::string transportScript() {
  return std::string(
             "(function() {"
             " var hub = window.chrome && window.chrome.webview;"
             " if (!hub || window.top !== window) return;"
             " var post = hub.postMessage.bind(hub);"
             " var bytes = crypto.getRandomValues(new Uint8Array(16)), doc = \"\";"
             " for (var i = 0; i < 16; i++) doc += (bytes[i] + 256).toString(16).slice(1);"
             " Object.defineProperty(window, \"") +
         documentIdProperty +
         "\", {value: doc});"
         " window.external = {invoke: function(s) { post(doc + \"c\" + s); }};"
         " post(doc + \"h\");"
         " })()";
}

constexpr std::size_t documentIdSize = 32;

bool isDocumentId(std::wstring_view s) {
  if (s.size() != documentIdSize) return false;
  for (wchar_t c : s)
    if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) return false;
  return true;
}

// Whether two addresses share a web origin: scheme, host and port. Other origins (about:blank, data:)
// are opaque and equal to none.
bool sameWebOrigin(const std::string& a, const std::string& b) {
  auto x = parseURL(a), y = parseURL(b);
  if (!x || !y || (x->scheme != "https" && x->scheme != "http") || x->scheme != y->scheme) return false;
  const auto port = [](const url& u) {
    return u.port.empty() ? (u.scheme == "https" ? "443" : "80") : u.port;
  };
  return !x->host.empty() && toLower(x->host) == toLower(y->host) && port(*x) == port(*y);
}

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
  static constexpr auto navigationVtbl =
      handlerVtbl<ICoreWebView2NavigationStartingEventHandler,
                  IID_ICoreWebView2NavigationStartingEventHandler>(navigationStarting);
  static constexpr auto newWindowVtbl =
      handlerVtbl<ICoreWebView2NewWindowRequestedEventHandler,
                  IID_ICoreWebView2NewWindowRequestedEventHandler>(newWindowRequested);
  envCompleted_ = {{&envVtbl}, this};
  controllerCompleted_ = {{&controllerVtbl}, this};
  webMessageReceived_ = {{&messageVtbl}, this};
  permissionRequested_ = {{&permissionVtbl}, this};
  navigationStarting_ = {{&navigationVtbl}, this};
  newWindowRequested_ = {{&newWindowVtbl}, this};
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
  Init(transportScript());
  Init(dropGuardScript);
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
  if (SUCCEEDED(hr)) hr = webview_->lpVtbl->add_NavigationStarting(webview_, &navigationStarting_, &token);
  if (SUCCEEDED(hr)) hr = webview_->lpVtbl->add_NewWindowRequested(webview_, &newWindowRequested_, &token);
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

// WebView2 hands this event only the top-level document's messages; a frame's go to the frame's
// own event, which is never registered.
HRESULT STDMETHODCALLTYPE Browser::messageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   ICoreWebView2*,
                                                   ICoreWebView2WebMessageReceivedEventArgs* args) {
  Browser* me = static_cast<handler<ICoreWebView2WebMessageReceivedEventHandler>*>(h)->owner;
  LPWSTR raw = nullptr;
  if (FAILED(args->lpVtbl->TryGetWebMessageAsString(args, &raw))) raw = nullptr;  // not a string: empty text
  const std::wstring text = raw ? raw : L"";
  if (raw) CoTaskMemFree(raw);
  me->received(text, args);
  return S_OK;
}

void Browser::received(const std::wstring& raw, ICoreWebView2WebMessageReceivedEventArgs* args) {
  const bool framed =
      raw.size() > documentIdSize && isDocumentId(std::wstring_view(raw).substr(0, documentIdSize));
  const wchar_t kind = framed ? raw[documentIdSize] : L'\0';
  const std::string id = framed ? narrow(std::wstring_view(raw).substr(0, documentIdSize)) : std::string();
  if (kind == L'h' && raw.size() == documentIdSize + 1) {
    LPWSTR source = nullptr;
    if (FAILED(args->lpVtbl->get_Source(args, &source))) source = nullptr;
    const std::string address = taken(source);
    // The program's own page is the next "about:blank" after it asked for one; any announcement
    // ends the wait, so a later "about:blank" of the page's making is not taken for it.
    const bool local = std::exchange(ownPagePending_, false) && address == "about:blank";
    if (DocumentStarted) DocumentStarted(id, address, local);
    return;
  }
  // A text without the transport's frame comes from no call; it is only echoed.
  const std::wstring own = kind == L'c' ? raw.substr(documentIdSize + 1) : raw;
  if (kind == L'c' && MessageCallback) MessageCallback(id, narrow(own));
  // Every message comes back to the page as a `message` event with its own text.
  if (webview_) webview_->lpVtbl->PostWebMessageAsString(webview_, own.c_str());
}

// Permissions (microphone, camera, notifications, clipboard …) go only to a trusted top-level document
// of the web, and only when the frame that asks is of its origin: WebView2 names the asking frame, so
// a frame the page delegates a permission to (`allow=`) does not get it in the page's name.
HRESULT STDMETHODCALLTYPE Browser::permissionRequested(ICoreWebView2PermissionRequestedEventHandler* h,
                                                       ICoreWebView2*,
                                                       ICoreWebView2PermissionRequestedEventArgs* args) {
  Browser* me = static_cast<handler<ICoreWebView2PermissionRequestedEventHandler>*>(h)->owner;
  LPWSTR uri = nullptr;
  if (FAILED(args->lpVtbl->get_Uri(args, &uri))) uri = nullptr;
  const std::string asking = taken(uri);
  const std::string top = me->TrustedOrigin ? me->TrustedOrigin() : std::string();
  const bool allow = !top.empty() && sameWebOrigin(asking, top);
  args->lpVtbl->put_State(args, allow ? permissionAllow : permissionDeny);
  return S_OK;
}

// The window's document is the service's or one of the program's pages; a link elsewhere, a redirect
// and a dropped link all start here and are stopped before anything of them loads. WebView2 reports
// the program's own HTML as "about:blank" or as a data: address.
HRESULT STDMETHODCALLTYPE Browser::navigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                      ICoreWebView2*,
                                                      ICoreWebView2NavigationStartingEventArgs* args) {
  Browser* me = static_cast<handler<ICoreWebView2NavigationStartingEventHandler>*>(h)->owner;
  LPWSTR uri = nullptr;
  if (FAILED(args->lpVtbl->get_Uri(args, &uri))) uri = nullptr;
  const std::string address = taken(uri);
  const bool ours = me->ownPagePending_ && (address == "about:blank" || address.starts_with("data:"));
  if (topLevelNavigation(address, ours, me->AllowSource) == navigationVerdict::show) return S_OK;
  args->lpVtbl->put_Cancel(args, TRUE);
  me->elsewhere(address);
  return S_OK;
}

// No window is ever opened: what would open in one goes to the system's browser when it is on the web.
HRESULT STDMETHODCALLTYPE Browser::newWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                      ICoreWebView2*,
                                                      ICoreWebView2NewWindowRequestedEventArgs* args) {
  Browser* me = static_cast<handler<ICoreWebView2NewWindowRequestedEventHandler>*>(h)->owner;
  args->lpVtbl->put_Handled(args, TRUE);
  LPWSTR uri = nullptr;
  if (FAILED(args->lpVtbl->get_Uri(args, &uri))) uri = nullptr;
  me->elsewhere(taken(uri));
  return S_OK;
}

void Browser::elsewhere(const std::string& address) {
  if (topLevelNavigation(address, false, nullptr) == navigationVerdict::outside) {
    if (OpenOutside) OpenOutside(address);
    return;
  }
  const auto page = address.substr(0, address.find(':'));
  startLog("navigation refused: a " + page.substr(0, 16) + ": document");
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
  if (!webview_ || hasNul(html)) return;
  ownPagePending_ = true;
  webview_->lpVtbl->NavigateToString(webview_, widen(html).c_str());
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
