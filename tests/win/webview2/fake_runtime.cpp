// A stand-in for the WebView2 runtime, for tests: it exports the loader's and the runtime's entry
// points, implements the objects the host uses, records every call and lets a test play the page
// (documents, web messages, navigations, new windows, permission requests). Its interfaces are
// declared here by slot number, apart from the host's, and both are checked against the same table.
// It is strict: every other slot of its objects is a trap that is recorded and counted, and a handler
// that does not answer for its own interface is refused.
#include <windows.h>

#include <objbase.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "webhost/webview2_slots_win.h"

namespace {

namespace slot = talvorn::wv2slot;
using hr_t = HRESULT;

// ---- Records ----

std::vector<std::string> records;
std::string joinedRecords;

std::string utf8(const wchar_t* w) {
  if (!w) return "<null>";
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring wide(const char* s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
  return w;
}

// The process's environment, as the runtime reads it (the C library keeps a copy of its own).
std::string env(const wchar_t* name) {
  wchar_t buf[4096];
  DWORD n = GetEnvironmentVariableW(name, buf, 4096);
  return n > 0 && n < 4096 ? utf8(buf) : std::string();
}

void record(const std::string& line) {
  records.push_back(line);
  if (const std::string path = env(L"FAKE_WEBVIEW2_LOG"); !path.empty()) {
    if (FILE* f = std::fopen(path.c_str(), "ab")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }
}

wchar_t* taskCopy(const std::wstring& s) {
  auto* p = static_cast<wchar_t*>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  std::copy(s.c_str(), s.c_str() + s.size() + 1, p);
  return p;
}

// ---- Calling the host's objects: IUnknown at 0-2, Invoke at its slot ----

template <class... A>
hr_t invoke(void* handler, A... a) {
  void** vtbl = *static_cast<void***>(handler);
  return reinterpret_cast<hr_t(STDMETHODCALLTYPE*)(void*, A...)>(vtbl[slot::Invoke])(handler, a...);
}

template <class F>
F hostSlot(void* object, int n) {
  return reinterpret_cast<F>((*static_cast<void***>(object))[n]);
}

// ---- The objects, each a vtable pointer first ----

int unexpectedCalls = 0;

// Slot N of the interface whose table is V: the host must not call it.
template <class V, std::size_t N>
hr_t STDMETHODCALLTYPE trap(void*) {
  ++unexpectedCalls;
  const std::string line = "unexpected slot " + std::to_string(N) + " of " + V::name;
  record(line);
  std::fprintf(stderr, "fake WebView2: %s\n", line.c_str());
  return E_NOTIMPL;
}
ULONG STDMETHODCALLTYPE one(void*) {
  return 1;
}

// N slots the host must not call; they hold traps.
template <std::size_t N>
struct gap {
  void* p[N];
};

struct object {
  const void* vtbl;
};

constexpr GUID iidUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID iidSettings4 = {0xcb56846c, 0x4168, 0x4d53, {0xb0, 0x4f, 0x03, 0xb6, 0xd6, 0x79, 0x6f, 0xf2}};
constexpr GUID iidOptions = {0x2fde08a8, 0x1e9a, 0x4766, {0x8c, 0x05, 0x95, 0xa9, 0xce, 0xb9, 0xd1, 0xc5}};
constexpr GUID iidMessageHandler = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
constexpr GUID iidPermissionHandler = {
    0x15e1c6a3, 0xc72a, 0x4df3, {0x91, 0xd7, 0xd0, 0x97, 0xfb, 0xec, 0x6b, 0xfd}};
constexpr GUID iidNavigationHandler = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
constexpr GUID iidNewWindowHandler = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};

hr_t STDMETHODCALLTYPE selfOnly(void* self, REFIID riid, void** out) {
  if (IsEqualGUID(riid, iidUnknown)) {
    *out = self;
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

struct unknownSlots {
  hr_t(STDMETHODCALLTYPE* queryInterface)(void*, REFIID, void**);
  ULONG(STDMETHODCALLTYPE* addRef)(void*);
  ULONG(STDMETHODCALLTYPE* release)(void*);
};

struct environmentVtbl {
  static constexpr const char* name = "ICoreWebView2Environment";
  unknownSlots u;
  hr_t(STDMETHODCALLTYPE* createController)(void*, HWND, void*);
  gap<4> g4;
};
static_assert(offsetof(environmentVtbl, createController) ==
              slot::environment::CreateCoreWebView2Controller * sizeof(void*));

struct controllerVtbl {
  static constexpr const char* name = "ICoreWebView2Controller";
  unknownSlots u;
  gap<1> g3;
  hr_t(STDMETHODCALLTYPE* putIsVisible)(void*, BOOL);
  gap<1> g5;
  hr_t(STDMETHODCALLTYPE* putBounds)(void*, RECT);
  gap<5> g7;
  hr_t(STDMETHODCALLTYPE* moveFocus)(void*, int);
  gap<10> g13;
  hr_t(STDMETHODCALLTYPE* notifyPosition)(void*);
  hr_t(STDMETHODCALLTYPE* close)(void*);
  hr_t(STDMETHODCALLTYPE* getCoreWebView2)(void*, void**);
};
static_assert(offsetof(controllerVtbl, putIsVisible) == slot::controller::put_IsVisible * sizeof(void*));
static_assert(offsetof(controllerVtbl, putBounds) == slot::controller::put_Bounds * sizeof(void*));
static_assert(offsetof(controllerVtbl, moveFocus) == slot::controller::MoveFocus * sizeof(void*));
static_assert(offsetof(controllerVtbl, notifyPosition) ==
              slot::controller::NotifyParentWindowPositionChanged * sizeof(void*));
static_assert(offsetof(controllerVtbl, close) == slot::controller::Close * sizeof(void*));
static_assert(offsetof(controllerVtbl, getCoreWebView2) ==
              slot::controller::get_CoreWebView2 * sizeof(void*));

struct webviewVtbl {
  static constexpr const char* name = "ICoreWebView2";
  unknownSlots u;
  hr_t(STDMETHODCALLTYPE* getSettings)(void*, void**);
  hr_t(STDMETHODCALLTYPE* getSource)(void*, wchar_t**);
  hr_t(STDMETHODCALLTYPE* navigate)(void*, const wchar_t*);
  hr_t(STDMETHODCALLTYPE* navigateToString)(void*, const wchar_t*);
  hr_t(STDMETHODCALLTYPE* addNavigationStarting)(void*, void*, INT64*);
  gap<15> g8;
  hr_t(STDMETHODCALLTYPE* addPermissionRequested)(void*, void*, INT64*);
  gap<3> g24;
  hr_t(STDMETHODCALLTYPE* addScript)(void*, const wchar_t*, void*);
  gap<1> g28;
  hr_t(STDMETHODCALLTYPE* executeScript)(void*, const wchar_t*, void*);
  gap<3> g30;
  hr_t(STDMETHODCALLTYPE* postString)(void*, const wchar_t*);
  hr_t(STDMETHODCALLTYPE* addWebMessageReceived)(void*, void*, INT64*);
  gap<9> g35;
  hr_t(STDMETHODCALLTYPE* addNewWindowRequested)(void*, void*, INT64*);
  gap<16> g45;  // up to remove_WindowCloseRequested, the interface's last
};
static_assert(offsetof(webviewVtbl, getSettings) == slot::webview::get_Settings * sizeof(void*));
static_assert(offsetof(webviewVtbl, getSource) == slot::webview::get_Source * sizeof(void*));
static_assert(offsetof(webviewVtbl, navigate) == slot::webview::Navigate * sizeof(void*));
static_assert(offsetof(webviewVtbl, navigateToString) == slot::webview::NavigateToString * sizeof(void*));
static_assert(offsetof(webviewVtbl, addNavigationStarting) ==
              slot::webview::add_NavigationStarting * sizeof(void*));
static_assert(offsetof(webviewVtbl, addPermissionRequested) ==
              slot::webview::add_PermissionRequested * sizeof(void*));
static_assert(offsetof(webviewVtbl, addScript) ==
              slot::webview::AddScriptToExecuteOnDocumentCreated * sizeof(void*));
static_assert(offsetof(webviewVtbl, executeScript) == slot::webview::ExecuteScript * sizeof(void*));
static_assert(offsetof(webviewVtbl, postString) == slot::webview::PostWebMessageAsString * sizeof(void*));
static_assert(offsetof(webviewVtbl, addWebMessageReceived) ==
              slot::webview::add_WebMessageReceived * sizeof(void*));
static_assert(offsetof(webviewVtbl, addNewWindowRequested) ==
              slot::webview::add_NewWindowRequested * sizeof(void*));
static_assert(sizeof(webviewVtbl) == 61 * sizeof(void*));

struct settingsVtbl {
  static constexpr const char* name = "ICoreWebView2Settings4";
  unknownSlots u;
  gap<9> g3;
  hr_t(STDMETHODCALLTYPE* putDevTools)(void*, BOOL);
  gap<1> g13;
  hr_t(STDMETHODCALLTYPE* putContextMenus)(void*, BOOL);
  gap<11> g15;
  hr_t(STDMETHODCALLTYPE* putPasswordAutosave)(void*, BOOL);
  gap<1> g27;
  hr_t(STDMETHODCALLTYPE* putAutofill)(void*, BOOL);
};
static_assert(offsetof(settingsVtbl, putDevTools) == slot::settings::put_AreDevToolsEnabled * sizeof(void*));
static_assert(offsetof(settingsVtbl, putContextMenus) ==
              slot::settings::put_AreDefaultContextMenusEnabled * sizeof(void*));
static_assert(offsetof(settingsVtbl, putPasswordAutosave) ==
              slot::settings::put_IsPasswordAutosaveEnabled * sizeof(void*));
static_assert(offsetof(settingsVtbl, putAutofill) ==
              slot::settings::put_IsGeneralAutofillEnabled * sizeof(void*));

struct messageArgsVtbl {
  static constexpr const char* name = "ICoreWebView2WebMessageReceivedEventArgs";
  unknownSlots u;
  hr_t(STDMETHODCALLTYPE* getSource)(void*, wchar_t**);
  gap<1> g4;
  hr_t(STDMETHODCALLTYPE* tryGetString)(void*, wchar_t**);
};
static_assert(offsetof(messageArgsVtbl, getSource) == slot::messageArgs::get_Source * sizeof(void*));
static_assert(offsetof(messageArgsVtbl, tryGetString) ==
              slot::messageArgs::TryGetWebMessageAsString * sizeof(void*));

struct permissionArgsVtbl {
  static constexpr const char* name = "ICoreWebView2PermissionRequestedEventArgs";
  unknownSlots u;
  hr_t(STDMETHODCALLTYPE* getUri)(void*, wchar_t**);
  hr_t(STDMETHODCALLTYPE* getKind)(void*, int*);
  gap<2> g5;
  hr_t(STDMETHODCALLTYPE* putState)(void*, int);
  gap<1> g8;
};
static_assert(offsetof(permissionArgsVtbl, getUri) == slot::permissionArgs::get_Uri * sizeof(void*));
static_assert(offsetof(permissionArgsVtbl, getKind) ==
              slot::permissionArgs::get_PermissionKind * sizeof(void*));
static_assert(offsetof(permissionArgsVtbl, putState) == slot::permissionArgs::put_State * sizeof(void*));

struct navigationArgsVtbl {
  static constexpr const char* name = "ICoreWebView2NavigationStartingEventArgs";
  unknownSlots u;
  hr_t(STDMETHODCALLTYPE* getUri)(void*, wchar_t**);
  gap<4> g4;
  hr_t(STDMETHODCALLTYPE* putCancel)(void*, BOOL);
  gap<1> g9;
};
static_assert(offsetof(navigationArgsVtbl, getUri) == slot::navigationArgs::get_Uri * sizeof(void*));
static_assert(offsetof(navigationArgsVtbl, putCancel) == slot::navigationArgs::put_Cancel * sizeof(void*));

// put_NewWindow and put_Handled come before their getters.
struct newWindowArgsVtbl {
  static constexpr const char* name = "ICoreWebView2NewWindowRequestedEventArgs";
  unknownSlots u;
  hr_t(STDMETHODCALLTYPE* getUri)(void*, wchar_t**);
  gap<2> g4;
  hr_t(STDMETHODCALLTYPE* putHandled)(void*, BOOL);
  gap<4> g7;
};
static_assert(offsetof(newWindowArgsVtbl, getUri) == slot::newWindowArgs::get_Uri * sizeof(void*));
static_assert(offsetof(newWindowArgsVtbl, putHandled) == slot::newWindowArgs::put_Handled * sizeof(void*));

// Every slot a trap of its own, then the ones implemented.
template <class V>
V traps() {
  V v;
  void** p = reinterpret_cast<void**>(&v);
  [p]<std::size_t... N>(std::index_sequence<N...>) {
    ((p[N] = reinterpret_cast<void*>(trap<V, N>)), ...);
  }
  (std::make_index_sequence<sizeof(V) / sizeof(void*)>{});
  v.u = {selfOnly, one, one};
  return v;
}

// ---- State of the one web view ----

std::string mode = "normal";
HWND parent = nullptr;
void* envHandler = nullptr;
void* messageHandler = nullptr;
void* permissionHandler = nullptr;
void* navigationHandler = nullptr;
void* newWindowHandler = nullptr;
std::wstring source = L"about:blank";
object environment, controller, webview, settings;
bool scenarioStarted = false;

// The runtime answers through the UI thread's messages, never inside the call that asked.
HWND mailbox() {
  static HWND box = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      if (m == WM_APP) {
        auto* f = reinterpret_cast<std::function<void()>*>(l);
        (*f)();
        delete f;
        return 0;
      }
      if (m == WM_TIMER) {
        KillTimer(h, w);
        if (parent) PostMessageW(parent, WM_CLOSE, 0, 0);
        return 0;
      }
      return DefWindowProcW(h, m, w, l);
    };
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"fake-webview2-mailbox";
    RegisterClassW(&wc);
    return CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance,
                           nullptr);
  }();
  return box;
}

void later(std::function<void()> f) {
  PostMessageW(mailbox(), WM_APP, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(f))));
}

// Steps of a page, one per turn of the loop, each queued once the one before has run: what the host
// queued meanwhile (its answers) runs between them, as it would while a real page went on.
void play(std::vector<std::function<void()>> steps, std::size_t next = 0) {
  if (next == steps.size()) return;
  later([steps = std::move(steps), next]() mutable {
    steps[next]();
    play(std::move(steps), next + 1);
  });
}

// Takes the host's handler for an event when it answers for the handler's interface.
hr_t accept(const char* event, const GUID& iid, void* handler, INT64* token, void*& kept) {
  void* asked = nullptr;
  if (!handler || !token ||
      hostSlot<hr_t(STDMETHODCALLTYPE*)(void*, REFIID, void**)>(handler, 0)(handler, iid, &asked) != S_OK ||
      asked != handler) {
    record(std::string("refused ") + event + " handler");
    return E_NOINTERFACE;
  }
  record(std::string("add ") + event);
  kept = handler;
  static INT64 tokens = 0;
  *token = ++tokens;
  return S_OK;
}

struct messageArgs {
  const messageArgsVtbl* vtbl;
  std::wstring source;
  std::wstring text;
  bool isString;
};

struct permissionArgs {
  const permissionArgsVtbl* vtbl;
  std::wstring uri;
  int kind;
  int state = 0;
};

int deliverMessage(const std::wstring& from, const std::wstring& text, bool isString, bool frame) {
  static const messageArgsVtbl vt = [] {
    auto v = traps<messageArgsVtbl>();
    v.getSource = [](void* self, wchar_t** out) -> hr_t {
      *out = taskCopy(static_cast<messageArgs*>(self)->source);
      return S_OK;
    };
    v.tryGetString = [](void* self, wchar_t** out) -> hr_t {
      auto* a = static_cast<messageArgs*>(self);
      *out = nullptr;
      if (!a->isString) return E_INVALIDARG;
      *out = taskCopy(a->text);
      return S_OK;
    };
    return v;
  }();
  // A frame's messages go to that frame's own event; the web view's event sees the top document only.
  if (frame) {
    record("frame message without a frame handler");
    return 0;
  }
  if (!messageHandler) return -1;
  messageArgs a{&vt, from, text, isString};
  invoke(messageHandler, static_cast<void*>(&webview), static_cast<void*>(&a));
  return 1;
}

// A document announcing itself as the transport does: its id and "h", from the address it is at, which
// becomes the web view's Source.
int announce(const std::wstring& id, const std::wstring& from) {
  source = from;
  return deliverMessage(from, id + L"h", true, false);
}

// A call of the document with the id `id`, through the transport.
int call(const std::wstring& id, const std::wstring& from, const std::wstring& text) {
  return deliverMessage(from, id + L"c" + text, true, false);
}

struct navigationArgs {
  const navigationArgsVtbl* vtbl;
  std::wstring uri;
  BOOL cancel = FALSE;
};

// A top-level navigation to `uri` starts: 1 when the host cancelled it, 0 when it goes on, -1 when
// there is no handler.
int startNavigation(const std::wstring& uri) {
  static const navigationArgsVtbl vt = [] {
    auto v = traps<navigationArgsVtbl>();
    v.getUri = [](void* self, wchar_t** out) -> hr_t {
      *out = taskCopy(static_cast<navigationArgs*>(self)->uri);
      return S_OK;
    };
    v.putCancel = [](void* self, BOOL cancel) -> hr_t {
      static_cast<navigationArgs*>(self)->cancel = cancel;
      return S_OK;
    };
    return v;
  }();
  if (!navigationHandler) return -1;
  navigationArgs a{&vt, uri};
  invoke(navigationHandler, static_cast<void*>(&webview), static_cast<void*>(&a));
  record("navigation " + utf8(uri.c_str()) + (a.cancel ? " cancelled" : " goes on"));
  return a.cancel ? 1 : 0;
}

struct newWindowArgs {
  const newWindowArgsVtbl* vtbl;
  std::wstring uri;
  BOOL handled = FALSE;
};

// The page asks for a new window at `uri`: 1 when the host handled it (no window opens), 0 when the
// runtime would open one, -1 when there is no handler.
int requestNewWindow(const std::wstring& uri) {
  static const newWindowArgsVtbl vt = [] {
    auto v = traps<newWindowArgsVtbl>();
    v.getUri = [](void* self, wchar_t** out) -> hr_t {
      *out = taskCopy(static_cast<newWindowArgs*>(self)->uri);
      return S_OK;
    };
    v.putHandled = [](void* self, BOOL handled) -> hr_t {
      static_cast<newWindowArgs*>(self)->handled = handled;
      return S_OK;
    };
    return v;
  }();
  if (!newWindowHandler) return -1;
  newWindowArgs a{&vt, uri};
  invoke(newWindowHandler, static_cast<void*>(&webview), static_cast<void*>(&a));
  record("new window " + utf8(uri.c_str()) + (a.handled ? " handled" : " opened"));
  return a.handled ? 1 : 0;
}

int askPermission(const std::wstring& uri, int kind) {
  static const permissionArgsVtbl vt = [] {
    auto v = traps<permissionArgsVtbl>();
    v.getUri = [](void* self, wchar_t** out) -> hr_t {
      *out = taskCopy(static_cast<permissionArgs*>(self)->uri);
      return S_OK;
    };
    v.getKind = [](void* self, int* out) -> hr_t {
      *out = static_cast<permissionArgs*>(self)->kind;
      return S_OK;
    };
    v.putState = [](void* self, int state) -> hr_t {
      static_cast<permissionArgs*>(self)->state = state;
      return S_OK;
    };
    return v;
  }();
  if (!permissionHandler) return -1;
  permissionArgs a{&vt, uri, kind};
  invoke(permissionHandler, static_cast<void*>(&webview), static_cast<void*>(&a));
  record("permission " + utf8(uri.c_str()) + " under " + utf8(source.c_str()) + " -> " +
         std::to_string(a.state));
  return a.state;
}

// The ids the scenarios' documents give themselves.
const std::wstring firstDocument(32, L'a'), strangerDocument(32, L'e'), laterDocument(32, L'c');

// What a whole program run is shown, one step per turn of its loop, once it has opened its server's
// page: the page's calls, a frame's, permission requests, a link the window must not follow, a
// stranger's document that calls, the service's page again and a call of the page that is gone;
// then the window is closed.
void scenario(const std::wstring& origin) {
  const std::wstring evil = L"https://evil.example/";
  play({
      [origin] { announce(firstDocument, origin); },
      [origin] { call(firstDocument, origin, LR"({"id":1,"method":"tnStreaming","params":[true]})"); },
      [origin] { call(firstDocument, origin, LR"({"id":2,"method":"tnStreaming","params":[]})"); },
      [origin] {
        deliverMessage(origin, firstDocument + LR"(c{"id":4,"method":"tnStreaming","params":[true]})", true,
                       true);
      },
      [origin] { askPermission(origin, 1); },
      [evil] { askPermission(evil, 2); },
      [] { startNavigation(L"javascript:alert(1)"); },
      [evil] { announce(strangerDocument, evil); },
      [evil] { call(strangerDocument, evil, LR"({"id":3,"method":"tnStreaming","params":[true]})"); },
      [origin] { announce(laterDocument, origin); },
      [origin] { call(firstDocument, origin, LR"({"id":5,"method":"tnStreaming","params":[true]})"); },
      [] { SetTimer(mailbox(), 1, 500, nullptr); },
  });
}

void buildObjects() {
  static const environmentVtbl envVt = [] {
    auto v = traps<environmentVtbl>();
    v.createController = [](void*, HWND p, void* handler) -> hr_t {
      parent = p;
      record("controller");
      if (mode == "closeWindow") {
        PostMessageW(p, WM_CLOSE, 0, 0);
        return S_OK;
      }
      later([handler] {
        if (mode == "controllerFails")
          invoke(handler, E_FAIL, static_cast<void*>(nullptr));
        else
          invoke(handler, S_OK, static_cast<void*>(&controller));
      });
      return S_OK;
    };
    return v;
  }();
  static const controllerVtbl controllerVt = [] {
    auto v = traps<controllerVtbl>();
    v.putIsVisible = [](void*, BOOL on) -> hr_t {
      record("visible " + std::to_string(on));
      return S_OK;
    };
    v.putBounds = [](void*, RECT r) -> hr_t {
      record("bounds " + std::to_string(r.left) + " " + std::to_string(r.top) + " " +
             std::to_string(r.right) + " " + std::to_string(r.bottom));
      return S_OK;
    };
    v.moveFocus = [](void*, int reason) -> hr_t {
      record("focus " + std::to_string(reason));
      return S_OK;
    };
    v.notifyPosition = [](void*) -> hr_t {
      record("position");
      return S_OK;
    };
    v.close = [](void*) -> hr_t {
      record("close");
      messageHandler = permissionHandler = navigationHandler = newWindowHandler = nullptr;
      return S_OK;
    };
    v.getCoreWebView2 = [](void*, void** out) -> hr_t {
      *out = &webview;
      return S_OK;
    };
    return v;
  }();
  static const webviewVtbl webviewVt = [] {
    auto v = traps<webviewVtbl>();
    v.getSettings = [](void*, void** out) -> hr_t {
      *out = &settings;
      return S_OK;
    };
    v.getSource = [](void*, wchar_t** out) -> hr_t {
      *out = taskCopy(source);
      return S_OK;
    };
    // A navigation starts on a later turn of the loop, and only one the host lets go on changes the
    // document.
    v.navigate = [](void*, const wchar_t* uri) -> hr_t {
      record("navigate " + utf8(uri));
      later([address = std::wstring(uri)] {
        if (startNavigation(address) == 1) return;
        source = address;
        if (env(L"FAKE_WEBVIEW2_SCENARIO").empty() || scenarioStarted || source.rfind(L"http", 0) != 0)
          return;
        scenarioStarted = true;
        if (env(L"FAKE_WEBVIEW2_SCENARIO") == "update") {
          // The page asks for an update check; the window closes once it has the answer.
          play({[address] { announce(firstDocument, address); },
                [address] {
                  call(firstDocument, address, LR"({"id":1,"method":"tnCheckUpdate","params":[]})");
                }});
        } else {
          scenario(address);
        }
      });
      return S_OK;
    };
    // The program's HTML starts as a data: address and is then shown at "about:blank".
    v.navigateToString = [](void*, const wchar_t* html) -> hr_t {
      record("html " + utf8(html));
      later([content = std::wstring(html)] {
        if (startNavigation(L"data:text/html;charset=utf-8," + content) != 1) source = L"about:blank";
      });
      return S_OK;
    };
    v.addNavigationStarting = [](void*, void* handler, INT64* token) -> hr_t {
      return accept("NavigationStarting", iidNavigationHandler, handler, token, navigationHandler);
    };
    v.addPermissionRequested = [](void*, void* handler, INT64* token) -> hr_t {
      return accept("PermissionRequested", iidPermissionHandler, handler, token, permissionHandler);
    };
    v.addScript = [](void*, const wchar_t* js, void* handler) -> hr_t {
      record("init " + utf8(js) + (handler ? " with handler" : ""));
      return S_OK;
    };
    v.executeScript = [](void*, const wchar_t* js, void* handler) -> hr_t {
      record("eval " + utf8(js) + (handler ? " with handler" : ""));
      if (env(L"FAKE_WEBVIEW2_SCENARIO") == "update" &&
          std::wstring(js).find(L"_rpc[1].resolve") != std::wstring::npos)
        later([] { SetTimer(mailbox(), 1, 200, nullptr); });
      return S_OK;
    };
    v.postString = [](void*, const wchar_t* text) -> hr_t {
      record("echo " + utf8(text));
      return S_OK;
    };
    v.addWebMessageReceived = [](void*, void* handler, INT64* token) -> hr_t {
      return accept("WebMessageReceived", iidMessageHandler, handler, token, messageHandler);
    };
    v.addNewWindowRequested = [](void*, void* handler, INT64* token) -> hr_t {
      return accept("NewWindowRequested", iidNewWindowHandler, handler, token, newWindowHandler);
    };
    return v;
  }();
  static const settingsVtbl settingsVt = [] {
    auto v = traps<settingsVtbl>();
    v.u.queryInterface = [](void* self, REFIID riid, void** out) -> hr_t {
      if (IsEqualGUID(riid, iidSettings4) || IsEqualGUID(riid, iidUnknown)) {
        *out = self;
        return S_OK;
      }
      *out = nullptr;
      return E_NOINTERFACE;
    };
    v.putDevTools = [](void*, BOOL on) -> hr_t {
      record("devtools " + std::to_string(on));
      return S_OK;
    };
    v.putContextMenus = [](void*, BOOL on) -> hr_t {
      record("context menus " + std::to_string(on));
      return S_OK;
    };
    v.putPasswordAutosave = [](void*, BOOL on) -> hr_t {
      record("password autosave " + std::to_string(on));
      return S_OK;
    };
    v.putAutofill = [](void*, BOOL on) -> hr_t {
      record("autofill " + std::to_string(on));
      return S_OK;
    };
    return v;
  }();
  environment.vtbl = &envVt;
  controller.vtbl = &controllerVt;
  webview.vtbl = &webviewVt;
  settings.vtbl = &settingsVt;
}

hr_t startEnvironment(void* handler) {
  if (const std::string m = env(L"FAKE_WEBVIEW2_MODE"); !m.empty()) mode = m;
  if (mode == "refuse") return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  buildObjects();
  envHandler = handler;
  later([handler] {
    if (mode == "environmentFails")
      invoke(handler, E_FAIL, static_cast<void*>(nullptr));
    else
      invoke(handler, S_OK, static_cast<void*>(&environment));
  });
  return S_OK;
}

}  // namespace

extern "C" {

// The loader's entry point.
__declspec(dllexport) hr_t STDAPICALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(const wchar_t* folder, const wchar_t* data, void* options,
                                             void* handler) {
  record("create loader folder=" + utf8(folder) + " data=" + utf8(data) +
         (options ? " options" : " no options"));
  const std::string args = env(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS");
  record("environment args=" + (args.empty() ? std::string("<unset>") : args));
  return startEnvironment(handler);
}

// The runtime's own entry point: it reads the options the host made.
__declspec(dllexport) hr_t STDAPICALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(bool checkRunningInstance, int runtimeType,
                                                const wchar_t* data, void* options, void* handler) {
  std::string line = "create runtime check=" + std::to_string(checkRunningInstance) +
                     " type=" + std::to_string(runtimeType) + " data=" + utf8(data);
  if (options) {
    void* asked = nullptr;
    hr_t qi =
        hostSlot<hr_t(STDMETHODCALLTYPE*)(void*, REFIID, void**)>(options, 0)(options, iidOptions, &asked);
    wchar_t* args = nullptr;
    hostSlot<hr_t(STDMETHODCALLTYPE*)(void*, wchar_t**)>(
        options, slot::options::get_AdditionalBrowserArguments)(options, &args);
    BOOL signOn = TRUE;
    hostSlot<hr_t(STDMETHODCALLTYPE*)(void*, BOOL*)>(
        options, slot::options::get_AllowSingleSignOnUsingOSPrimaryAccount)(options, &signOn);
    line += std::string(" options") + (qi == S_OK && asked == options ? "" : " (no interface)") +
            " args=" + utf8(args) + " signOn=" + std::to_string(signOn);
    if (args) CoTaskMemFree(args);
  }
  record(line);
  return startEnvironment(handler);
}

// ---- For the tests ----

__declspec(dllexport) void fakeSetMode(const char* m) {
  mode = m;
}
__declspec(dllexport) const char* fakeRecords() {
  joinedRecords.clear();
  for (const auto& r : records) joinedRecords += r + "\n";
  return joinedRecords.c_str();
}
__declspec(dllexport) void fakeClearRecords() {
  records.clear();
}
__declspec(dllexport) HWND fakeParent() {
  return parent;
}
// How many calls reached a slot the stand-in does not implement.
__declspec(dllexport) int fakeUnexpectedCalls() {
  return unexpectedCalls;
}
// A web message from the document at `from`, as it is; `text` null posts a value that is not a string.
__declspec(dllexport) int fakeWebMessage(const char* from, const char* text, int frame) {
  return deliverMessage(wide(from), text ? wide(text) : std::wstring(), text != nullptr, frame != 0);
}
// A top-level document at `from` announces itself with the id `id`; it is the web view's document then.
__declspec(dllexport) int fakeAnnounce(const char* id, const char* from) {
  return announce(wide(id), wide(from));
}
// A call of the document `id` at `from`, through the transport.
__declspec(dllexport) int fakeCall(const char* id, const char* from, const char* text) {
  return call(wide(id), wide(from), wide(text));
}
// The page, or a drop onto it, starts a top-level navigation; see startNavigation.
__declspec(dllexport) int fakeNavigation(const char* uri) {
  const int cancelled = startNavigation(wide(uri));
  if (cancelled == 0) source = wide(uri);
  return cancelled;
}
// The page asks for a new window; see requestNewWindow.
__declspec(dllexport) int fakeNewWindow(const char* uri) {
  return requestNewWindow(wide(uri));
}
__declspec(dllexport) int fakePermission(const char* uri, int kind) {
  return askPermission(wide(uri), kind);
}
}
