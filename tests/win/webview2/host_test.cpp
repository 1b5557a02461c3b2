// The Windows host window and its WebView2 control, driven through a stand-in runtime that plays the
// loader beside this program (fake_runtime.cpp): what the host asks of the runtime, and what it does
// with the page's documents, messages, navigations, new windows and permission requests.
#include <windows.h>
#include <winsock2.h>

#include <objbase.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "../../unit/testkey.h"
#include "base/fspath.h"
#include "base/os.h"
#include "base/startlog.h"
#include "base/uithread.h"
#include "base/utf16_win32.h"
#include "webhost/navigation.h"
#include "webhost/webview2_loader_win.h"
#include "webhost/webview_win.h"

namespace talvorn {
namespace {

namespace fs = std::filesystem;

// The exports the stand-in runtime offers to tests, in the module at `path`.
struct fakeRuntime {
  HMODULE module;
  explicit fakeRuntime(const std::wstring& path)
      : module(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {}
  template <class F>
  F fn(const char* name) const {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  }
  std::string records() const { return fn<const char* (*)()>("fakeRecords")(); }
  void clear() const { fn<void (*)()>("fakeClearRecords")(); }
  void mode(const char* m) const { fn<void (*)(const char*)>("fakeSetMode")(m); }
  HWND parent() const { return fn<HWND (*)()>("fakeParent")(); }
  int unexpectedCalls() const { return fn<int (*)()>("fakeUnexpectedCalls")(); }
  int message(const std::string& from, const char* text, bool frame = false) const {
    return fn<int (*)(const char*, const char*, int)>("fakeWebMessage")(from.c_str(), text, frame);
  }
  int announce(const std::string& id, const std::string& from) const {
    return fn<int (*)(const char*, const char*)>("fakeAnnounce")(id.c_str(), from.c_str());
  }
  int call(const std::string& id, const std::string& from, const std::string& text) const {
    return fn<int (*)(const char*, const char*, const char*)>("fakeCall")(id.c_str(), from.c_str(),
                                                                          text.c_str());
  }
  int navigation(const std::string& uri) const {
    return fn<int (*)(const char*)>("fakeNavigation")(uri.c_str());
  }
  int newWindow(const std::string& uri) const {
    return fn<int (*)(const char*)>("fakeNewWindow")(uri.c_str());
  }
  int permission(const std::string& uri) const {
    return fn<int (*)(const char*, int)>("fakePermission")(uri.c_str(), 1);
  }
};

const fakeRuntime& besideUs() {
  static fakeRuntime f(widen(exeDir()) + L"\\WebView2Loader.dll");
  return f;
}

fs::path freshDir(const std::string& name) {
  fs::path d =
      fs::temp_directory_path() / u8path("talvorn-" + name + "-" + std::to_string(std::random_device()()));
  fs::create_directories(d);
  return d;
}

// Lines of `records` that begin with the texts given, in that order.
::testing::AssertionResult inOrder(const std::string& records, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const auto& l : lines) {
    std::size_t found = records.find(l, at);
    while (found != std::string::npos && found > 0 && records[found - 1] != '\n')
      found = records.find(l, found + 1);
    if (found == std::string::npos)
      return ::testing::AssertionFailure() << "no \"" << l << "\" in order in:\n" << records;
    at = found + l.size();
  }
  return ::testing::AssertionSuccess();
}

bool has(const std::string& records, const std::string& part) {
  return records.find(part) != std::string::npos;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The ids documents give themselves, and the pages they are at.
const std::string docA(32, 'a'), docB(32, 'b'), docE(32, 'e'), docO(32, '0'), docP(32, '9');
const std::string servicePage = "https://talvorn.example/app", strangerPage = "https://evil.example/";

// How the host runs `script` in the document with the id `id` only.
std::string evalIn(const std::string& id, const std::string& script) {
  return "eval if (window.__tnDoc === \"" + id + "\") {\n" + script + "\n}";
}

std::string clientBounds(HWND h) {
  RECT c;
  GetClientRect(h, &c);
  return "bounds 0 0 " + std::to_string(c.right) + " " + std::to_string(c.bottom);
}

class WebView2Host : public ::testing::Test {
 protected:
  void SetUp() override {
    markUIThread();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ASSERT_TRUE(besideUs().module);
    besideUs().mode("normal");
    besideUs().clear();
    data = freshDir("wv2data");
    options.Title = "TALVORN";
    options.Width = 1320;
    options.Height = 820;
    options.IconResource = 1;
    options.CenterOnScreen = true;
    options.AutoFocus = true;
    options.DataPath = u8str(data);
    options.AllowSource = [](const std::string& a) { return a.rfind("https://talvorn.example/", 0) == 0; };
    options.Refused = [this](const std::string& a) { refusedFrom.push_back(a); };
    options.OpenOutside = [this](const std::string& a) { openedOutside.push_back(a); };
    options.KeepVisible = [this] { return keepVisible; };
    unexpectedBefore = besideUs().unexpectedCalls();
    DeleteFileW(widen(startLogPath()).c_str());
  }
  void TearDown() override {
    host.reset();
    fs::remove_all(data);
    EXPECT_EQ(besideUs().unexpectedCalls(), unexpectedBefore) << besideUs().records();
  }

  void create() {
    auto made = WinHostFactory().create(options);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<WebView>>(made))
        << "failure " << static_cast<int>(std::get<hostFailure>(made));
    host = std::move(std::get<std::unique_ptr<WebView>>(made));
    hwnd = reinterpret_cast<HWND>(host->Window());
  }
  // Runs the loop until what is queued now, and what that queues, has run; the window stays.
  void settle() {
    host->Dispatch([this] { host->Dispatch([] { PostQuitMessage(0); }); });
    host->Run();
  }

  fs::path data;
  HostOptions options;
  bool keepVisible = false;
  int unexpectedBefore = 0;
  std::vector<std::string> refusedFrom, openedOutside;
  std::unique_ptr<WebView> host;
  HWND hwnd = nullptr;
};

TEST_F(WebView2Host, CreatesTheControlInACentredWindowWithItsIcon) {
  ASSERT_NO_FATAL_FAILURE(create());
  RECT r;
  GetWindowRect(hwnd, &r);
  EXPECT_EQ(r.right - r.left, 1320);
  EXPECT_EQ(r.bottom - r.top, 820);
  EXPECT_EQ(r.left, static_cast<LONG>(std::floor((GetSystemMetrics(SM_CXSCREEN) - 1320) / 2.0)));
  EXPECT_EQ(r.top, static_cast<LONG>(std::floor((GetSystemMetrics(SM_CYSCREEN) - 820) / 2.0)));
  wchar_t title[32];
  GetWindowTextW(hwnd, title, 32);
  EXPECT_STREQ(title, L"TALVORN");
  EXPECT_NE(GetClassLongPtrW(hwnd, GCLP_HICON), 0);
  // The title bar's icon is the picture's own small size, not the large one scaled down.
  ICONINFO small{};
  ASSERT_TRUE(GetIconInfo(reinterpret_cast<HICON>(GetClassLongPtrW(hwnd, GCLP_HICONSM)), &small));
  BITMAP bm{};
  GetObjectW(small.hbmColor, sizeof bm, &bm);
  EXPECT_EQ(bm.bmWidth, GetSystemMetrics(SM_CXSMICON));
  DeleteObject(small.hbmColor);
  DeleteObject(small.hbmMask);
  EXPECT_TRUE(IsWindowVisible(hwnd));

  EXPECT_EQ(besideUs().parent(), hwnd);
  const std::string rec = besideUs().records();
  EXPECT_TRUE(inOrder(
      rec, {"create loader folder=<null> data=" + u8str(data) + " no options", "controller",
            "add WebMessageReceived", "add PermissionRequested", "add NavigationStarting",
            "add NewWindowRequested", "context menus 1", "devtools 0", "password autosave 1", "autofill 1",
            "focus 0",  // asked for on activation, before the control existed
            "init (function() {", "init " + std::string(dropGuardScript), clientBounds(hwnd)}));
  // The transport gives each document the id that the host's scripts for it check.
  const auto transport = rec.find("init (function() {");
  EXPECT_NE(rec.find("\"__tnDoc\"", transport), std::string::npos) << rec;
  host.reset();
  EXPECT_TRUE(inOrder(besideUs().records(), {"close"}));
  EXPECT_FALSE(IsWindow(hwnd));
}

TEST_F(WebView2Host, SizeLimitsAndFrame) {
  ASSERT_NO_FATAL_FAILURE(create());
  host->SetSize(420, 600, HintMinimum);
  MINMAXINFO mm{};
  SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mm));
  EXPECT_EQ(mm.ptMinTrackSize.x, 420);
  EXPECT_EQ(mm.ptMinTrackSize.y, 600);
  EXPECT_EQ(mm.ptMaxTrackSize.x, 0);  // no maximum was given: left as the system set it
  RECT r;
  GetWindowRect(hwnd, &r);
  EXPECT_EQ(r.right - r.left, 1320);  // a minimum does not resize

  besideUs().clear();
  host->SetSize(800, 600, HintFixedSize);
  EXPECT_FALSE(GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_THICKFRAME);
  RECT c;
  GetClientRect(hwnd, &c);
  EXPECT_EQ(c.right, 800);
  EXPECT_EQ(c.bottom, 600);
  EXPECT_TRUE(inOrder(besideUs().records(), {"bounds 0 0 800 600"}));
  host->SetSize(420, 600, HintMinimum);
  EXPECT_TRUE(GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_THICKFRAME);
  EXPECT_TRUE(GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_MAXIMIZEBOX);

  host->SetSize(1000, 700, HintMaximum);
  SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mm));
  EXPECT_EQ(mm.ptMaxTrackSize.x, 1000);
  EXPECT_EQ(mm.ptMaxSize.y, 700);
}

// Minimising and hiding take the control away unless it is to stay visible; every other window
// event reaches it too.
TEST_F(WebView2Host, WindowEventsReachTheControl) {
  ASSERT_NO_FATAL_FAILURE(create());
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    keepVisible = keep;
    besideUs().clear();
    SendMessageW(hwnd, WM_SIZE, SIZE_MINIMIZED, 0);
    SendMessageW(hwnd, WM_SHOWWINDOW, FALSE, 0);
    EXPECT_EQ(has(besideUs().records(), "visible 0"), !keep);
    SendMessageW(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(500, 400));
    EXPECT_TRUE(inOrder(besideUs().records(), {"visible 1", clientBounds(hwnd)}));
  }
  besideUs().clear();
  SetWindowPos(hwnd, nullptr, 0, 0, 900, 700, SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE);
  EXPECT_TRUE(inOrder(besideUs().records(), {clientBounds(hwnd)}));
  keepVisible = false;
  host->Hide();
  host->Show();
  SendMessageW(hwnd, WM_ACTIVATE, WA_ACTIVE, 0);
  SendMessageW(hwnd, WM_MOVE, 0, 0);
  EXPECT_TRUE(inOrder(besideUs().records(), {"visible 0", "visible 1", "focus 0", "position"}));
}

// Work from other threads runs on the UI thread, each closure once, in the order queued by each
// thread; what was queued before the loop ran runs first; Destroy ends the loop.
TEST_F(WebView2Host, DispatchRunsWorkOnTheUIThreadAndDestroyEndsTheLoop) {
  ASSERT_NO_FATAL_FAILURE(create());
  const DWORD ui = GetCurrentThreadId();
  std::vector<std::string> ran;  // UI thread only
  bool offThread = false;
  host->Dispatch([&] { ran.push_back("early"); });
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i)
        host->Dispatch([&, t, i] {
          offThread |= GetCurrentThreadId() != ui;
          ran.push_back(std::to_string(t) + ":" + std::to_string(i));
        });
    });
  std::thread closer([&] {
    for (auto& w : workers) w.join();
    host->Dispatch([&] { host->Destroy(); });
  });
  host->Run();
  closer.join();
  EXPECT_FALSE(offThread);
  ASSERT_EQ(ran.size(), 61u);
  EXPECT_EQ(ran.front(), "early");
  for (int t = 0; t < 3; ++t) {
    int next = 0;
    for (const auto& r : ran) {
      if (r.rfind(std::to_string(t) + ":", 0) != 0) continue;
      EXPECT_EQ(r, std::to_string(t) + ":" + std::to_string(next++));
    }
    EXPECT_EQ(next, 20);
  }
  EXPECT_FALSE(IsWindow(hwnd));
}

// A modal loop (here a message box; also a menu or the user dragging the frame) drops the thread's
// own messages, so work queued meanwhile must still reach the UI thread through the window.
TEST_F(WebView2Host, DispatchedWorkRunsWhileAModalLoopRuns) {
  ASSERT_NO_FATAL_FAILURE(create());
  bool ranInside = false;
  std::thread worker;
  host->Dispatch([&] {
    worker = std::thread([&] {
      Sleep(200);
      host->Dispatch([&] {
        ranInside = true;
        PostMessageW(FindWindowW(L"#32770", L"modal"), WM_COMMAND, IDOK, 0);
      });
      // Without the closure the box would stay: close it, late, so that the test ends.
      for (int i = 0; i < 100 && !ranInside; ++i) Sleep(100);
      PostMessageW(FindWindowW(L"#32770", L"modal"), WM_COMMAND, IDOK, 0);
    });
    MessageBoxW(hwnd, L"waiting", L"modal", MB_OK);
    host->Destroy();
  });
  host->Run();
  worker.join();
  EXPECT_TRUE(ranInside);
}

// Only the current document, announced through the transport, reaches the bridge, and only when it
// is trusted; what is not framed as a call of it is no call. Every message comes back to the page as
// its own `message` event, without the transport's frame.
TEST_F(WebView2Host, OnlyTheCurrentTrustedDocumentCallsTheBridge) {
  ASSERT_NO_FATAL_FAILURE(create());
  ASSERT_TRUE(host->Bind("tnEcho", [](const std::string& s) { return s; }).ok());
  EXPECT_TRUE(has(besideUs().records(), "init (function() { var name = \"tnEcho\";"));
  const fakeRuntime& page = besideUs();
  EXPECT_EQ(page.call(docA, servicePage, R"({"id":1,"method":"tnEcho","params":["early"]})"), 1);
  EXPECT_EQ(page.announce(docA, servicePage), 1);
  EXPECT_EQ(page.call(docA, servicePage, R"({"id":2,"method":"tnEcho","params":["hi"]})"), 1);
  EXPECT_EQ(page.call(docA, servicePage, R"({"id":3,"method":"tnEcho","params":[]})"), 1);
  EXPECT_EQ(page.call(docB, servicePage, R"({"id":4,"method":"tnEcho","params":["x"]})"),
            1);                                                                             // never announced
  EXPECT_EQ(page.message(servicePage, R"({"id":5,"method":"tnEcho","params":["x"]})"), 1);  // not framed
  // A frame's message goes to the frame's own event.
  EXPECT_EQ(page.message(servicePage, (docA + R"(c{"id":6,"method":"tnEcho","params":["x"]})").c_str(), true),
            0);
  EXPECT_EQ(page.message(servicePage, nullptr), 1);  // not a string
  settle();
  std::string rec = page.records();
  EXPECT_TRUE(inOrder(rec, {R"(echo {"id":1,"method":"tnEcho","params":["early"]})",
                            R"(echo {"id":2,"method":"tnEcho","params":["hi"]})",
                            R"(echo {"id":3,"method":"tnEcho","params":[]})",
                            R"(echo {"id":4,"method":"tnEcho","params":["x"]})",
                            R"(echo {"id":5,"method":"tnEcho","params":["x"]})", "echo \n",
                            evalIn(docA, R"(window._rpc[2].resolve("hi"); window._rpc[2] = undefined)"),
                            evalIn(docA, R"(window._rpc[3].reject("function arguments mismatch"); )"
                                         R"(window._rpc[3] = undefined)")}));
  for (const char* id : {"_rpc[1]", "_rpc[4]", "_rpc[5]", "_rpc[6]"}) EXPECT_FALSE(has(rec, id)) << id;
  EXPECT_FALSE(has(rec, "echo " + docA)) << "the frame stays the transport's";
  EXPECT_TRUE(refusedFrom.empty());

  // A stranger's document takes the window: its call is refused and reported, and the page before it
  // is gone.
  page.clear();
  EXPECT_EQ(page.announce(docE, strangerPage), 1);
  EXPECT_EQ(page.call(docE, strangerPage, R"({"id":7,"method":"tnEcho","params":["x"]})"), 1);
  EXPECT_EQ(page.call(docA, servicePage, R"({"id":8,"method":"tnEcho","params":["x"]})"), 1);
  settle();
  rec = page.records();
  for (const char* id : {"_rpc[7]", "_rpc[8]"}) EXPECT_FALSE(has(rec, id)) << id;
  EXPECT_EQ(refusedFrom, std::vector<std::string>{strangerPage});

  // WebView2 takes NUL-terminated texts: one with a NUL inside is not cut short but dropped.
  page.clear();
  host->Eval(std::string("first\0second", 12));
  host->Init(std::string("first\0second", 12));
  EXPECT_EQ(page.records(), "");
}

// An answer or an event reaches the document it was meant for only, even when the page has been
// loaded again at the same address meanwhile; an untrusted document hears nothing.
TEST_F(WebView2Host, AnswersAndEventsBelongToTheirDocument) {
  ASSERT_NO_FATAL_FAILURE(create());
  ASSERT_TRUE(host->Bind("tnEcho", [](const std::string& s) { return s; }).ok());
  const fakeRuntime& page = besideUs();
  page.announce(docA, servicePage);
  page.call(docA, servicePage, R"({"id":1,"method":"tnEcho","params":["before"]})");
  page.announce(docB, servicePage);  // loaded again before the answer ran
  page.call(docB, servicePage, R"({"id":1,"method":"tnEcho","params":["after"]})");
  host->Emit("tell()");
  settle();
  const std::string rec = page.records();
  EXPECT_FALSE(has(rec, R"(resolve("before"))")) << rec;
  EXPECT_TRUE(has(rec, evalIn(docB, R"(window._rpc[1].resolve("after"); window._rpc[1] = undefined)")))
      << rec;
  EXPECT_TRUE(has(rec, evalIn(docB, "tell()"))) << rec;
  EXPECT_TRUE(has(readAll(u8path(startLogPath())), "answer to call 1 dropped: the page that asked is gone"));

  const auto trusted = host->Document();
  page.clear();
  page.announce(docE, strangerPage);
  host->Emit("tell()");
  host->EmitTo(trusted, "late()");
  settle();
  EXPECT_FALSE(has(page.records(), "eval")) << page.records();
}

// The window shows only the service and the program's own pages. Whatever else would become its
// document (a link, a redirect, a dropped link or text) is stopped before it loads: on the web it opens
// in the system's browser, anything else is refused and logged. The document on screen stays.
TEST_F(WebView2Host, NavigationsElsewhereAreStoppedOrOpenedOutside) {
  ASSERT_NO_FATAL_FAILURE(create());
  ASSERT_TRUE(host->Bind("tnEcho", [](const std::string& s) { return s; }).ok());
  const fakeRuntime& page = besideUs();
  page.announce(docA, servicePage);
  struct row {
    const char* uri;
    int cancelled;
    bool outside;
    const char* logged;
  };
  for (const row& r :
       {row{"https://talvorn.example/other", 0, false, nullptr},
        row{"https://elsewhere.example/x?y=1", 1, true, nullptr},
        row{"http://talvorn.example/app", 1, true, nullptr},
        row{"data:text/html,<p>dropped</p>", 1, false, "navigation refused: a data: document"},
        row{"javascript:alert(1)", 1, false, "navigation refused: a javascript: document"},
        row{"file:///C:/Users/me/dropped.html", 1, false, "navigation refused: a file: document"},
        row{"about:blank", 1, false, "navigation refused: a about: document"}}) {
    SCOPED_TRACE(r.uri);
    openedOutside.clear();
    EXPECT_EQ(page.navigation(r.uri), r.cancelled);
    EXPECT_EQ(openedOutside, r.outside ? std::vector<std::string>{r.uri} : std::vector<std::string>{});
    if (r.logged) {
      EXPECT_TRUE(has(readAll(u8path(startLogPath())), r.logged));
    }
  }
  page.call(docA, servicePage, R"({"id":1,"method":"tnEcho","params":["still"]})");
  settle();
  EXPECT_TRUE(
      has(page.records(), evalIn(docA, R"(window._rpc[1].resolve("still"); window._rpc[1] = undefined)")));
}

// No new window ever opens; an address of the web goes to the system's browser instead.
TEST_F(WebView2Host, NewWindowsNeverOpen) {
  ASSERT_NO_FATAL_FAILURE(create());
  struct row {
    const char* uri;
    bool outside;
  };
  for (const row& r : {row{"https://elsewhere.example/", true}, row{"https://talvorn.example/app", true},
                       row{"javascript:alert(1)", false}, row{"data:text/html,<p>x</p>", false}}) {
    SCOPED_TRACE(r.uri);
    openedOutside.clear();
    EXPECT_EQ(besideUs().newWindow(r.uri), 1);
    EXPECT_EQ(openedOutside, r.outside ? std::vector<std::string>{r.uri} : std::vector<std::string>{});
  }
}

// The page the program shows itself is trusted; a blank document of the page's own making is not, nor
// is one that follows another document after the program's page was asked for.
TEST_F(WebView2Host, TheProgramsOwnPageIsTrustedAPageMadeBlankIsNot) {
  ASSERT_NO_FATAL_FAILURE(create());
  ASSERT_TRUE(host->Bind("tnEcho", [](const std::string& s) { return s; }).ok());
  const fakeRuntime& page = besideUs();
  host->SetHtml("<p>ours</p>");
  settle();  // the runtime starts the navigation on a later turn
  EXPECT_TRUE(has(page.records(), "navigation data:text/html;charset=utf-8,<p>ours</p> goes on"))
      << page.records();
  page.announce(docO, "about:blank");
  page.call(docO, "about:blank", R"({"id":1,"method":"tnEcho","params":["ours"]})");
  settle();
  EXPECT_TRUE(
      has(page.records(), evalIn(docO, R"(window._rpc[1].resolve("ours"); window._rpc[1] = undefined)")));
  EXPECT_TRUE(refusedFrom.empty());

  page.announce(docP, "about:blank");
  page.call(docP, "about:blank", R"({"id":2,"method":"tnEcho","params":["made"]})");
  host->SetHtml("<p>ours again</p>");
  settle();
  page.announce(docA, servicePage);
  page.announce(docB, "about:blank");
  page.call(docB, "about:blank", R"({"id":3,"method":"tnEcho","params":["after"]})");
  settle();
  for (const char* id : {"_rpc[2]", "_rpc[3]"}) EXPECT_FALSE(has(page.records(), id)) << id;
  EXPECT_EQ(refusedFrom, (std::vector<std::string>{"about:blank", "about:blank"}));
}

// Permissions (here the microphone) go only to a trusted top-level document of the web, and only to a
// frame of its own origin: a frame it delegates to does not get them in its name.
TEST_F(WebView2Host, PermissionsGoOnlyToTheTrustedTopDocumentsOrigin) {
  ASSERT_NO_FATAL_FAILURE(create());
  EXPECT_EQ(besideUs().permission(servicePage), 2) << "before any document";
  struct row {
    std::string top;
    const char* asking;
    int state;  // 1 allow, 2 deny
  };
  int n = 0;
  for (const row& r :
       {row{servicePage, "https://talvorn.example/app", 1}, row{servicePage, "https://talvorn.example/", 1},
        row{servicePage, "https://TALVORN.example:443/call", 1},
        row{servicePage, "https://evil.example/", 2},  // a frame inside
        row{servicePage, "https://sub.talvorn.example/", 2}, row{servicePage, "http://talvorn.example/", 2},
        row{servicePage, "https://talvorn.example:8443/", 2}, row{servicePage, "about:blank", 2},
        row{strangerPage, "https://evil.example/", 2}, row{strangerPage, "https://talvorn.example/", 2},
        row{"about:blank", "about:blank", 2}}) {
    SCOPED_TRACE(r.top + " " + r.asking);
    besideUs().announce(std::string(31, 'a') + "0123456789abcdef"[n++ % 16], r.top);
    EXPECT_EQ(besideUs().permission(r.asking), r.state);
  }
}

// Each way creation can fail ends with its text and without a quit message left behind, which
// would close the message box that tells the user at once.
TEST_F(WebView2Host, CreationFailuresEndWithTheirTexts) {
  struct row {
    const char* mode;
    hostFailure failure;
    const char* text;
  };
  for (const row& r :
       {row{"refuse", hostFailure::runtimeMissing, "Result: 80070002"},
        row{"environmentFails", hostFailure::runtimeMissing, "Creating environment failed with 80004005"},
        row{"controllerFails", hostFailure::runtimeMissing, "Creating controller failed with 80004005"},
        row{"closeWindow", hostFailure::closed, ""}}) {
    SCOPED_TRACE(r.mode);
    besideUs().mode(r.mode);
    ::testing::internal::CaptureStderr();
    auto made = WinHostFactory().create(options);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(std::holds_alternative<hostFailure>(made));
    EXPECT_EQ(std::get<hostFailure>(made), r.failure);
    EXPECT_TRUE(has(err, r.text)) << err;
    EXPECT_FALSE(IsWindow(besideUs().parent()));
    MSG m;
    EXPECT_FALSE(PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  }
}

// ---- Finding the runtime without the loader ----

struct ignoreResult : wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler {
  static HRESULT STDMETHODCALLTYPE qi(wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*,
                                      REFIID, void**) {
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE count(wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*) {
    return 1;
  }
  static HRESULT STDMETHODCALLTYPE invoke(wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*,
                                          HRESULT, wv2::ICoreWebView2Environment*) {
    return S_OK;
  }
  static constexpr wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandlerVtbl vtbl{qi, count, count,
                                                                                            invoke};
  ignoreResult() : wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler{&vtbl} {}
};

constexpr const wchar_t* clientKey =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

void setRegistry(const wchar_t* name, const std::wstring& value) {
  RegSetKeyValueW(HKEY_CURRENT_USER, clientKey, name, REG_SZ, value.c_str(),
                  static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

// A runtime folder holding the stand-in as the runtime's own library.
void plantRuntime(const fs::path& folder) {
  fs::create_directories(folder / "EBWebView" / "x64");
  fs::copy_file(u8path(exeDir()) / "WebView2Loader.dll",
                folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
}

TEST(WebView2Loader, FindsAFixedOrInstalledRuntimeWhenNoLoaderIsBesideTheProgram) {
  const fs::path root = freshDir("wv2rt");
  const fs::path program = root / "program";  // no WebView2Loader.dll here
  fs::create_directories(program);
  plantRuntime(program / "fixed");
  plantRuntime(root / "Application" / "120.0.2210.91");
  setEnvVar("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "--lang=fa --no-proxy-server");
  RegDeleteTreeW(HKEY_CURRENT_USER, clientKey);
  static ignoreResult handler;

  struct row {
    const char* fixedFolder;  // WEBVIEW2_BROWSER_EXECUTABLE_FOLDER
    const wchar_t* pv;        // the installed version, or none
    fs::path dll;             // the library that must answer; empty: none is found
    int type;
  };
  const fs::path fixedDll = program / "fixed" / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll";
  const fs::path installedDll =
      root / "Application" / "120.0.2210.91" / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll";
  const std::string absolute = u8str(program / "fixed");
  for (const row& r :
       {row{absolute.c_str(), nullptr, fixedDll, 1}, row{"fixed", nullptr, fixedDll, 1},
        row{"", L"120.0.2210.91", installedDll, 0}, row{"", L"0.0.0.0", {}, 0}, row{"", nullptr, {}, 0}}) {
    SCOPED_TRACE(std::string(r.fixedFolder) + " " + (r.pv ? narrow(r.pv) : "-"));
    setEnvVar("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", r.fixedFolder);
    RegDeleteTreeW(HKEY_CURRENT_USER, clientKey);
    if (r.pv) {
      setRegistry(L"pv", r.pv);
      setRegistry(L"location", widen(u8str(root / "Application")));
    }
    auto runtime = loadRuntime(widen(u8str(program)));
    if (r.dll.empty()) {
      ASSERT_FALSE(runtime);
      EXPECT_TRUE(has(runtime.error(), "no WebView2 runtime is installed")) << runtime.error();
      continue;
    }
    ASSERT_TRUE(runtime) << runtime.error();
    EXPECT_EQ((*runtime)(L"C:\\data", &handler), S_OK);
    fakeRuntime answered(widen(u8str(r.dll)));
    EXPECT_TRUE(
        inOrder(answered.records(), {"create runtime check=1 type=" + std::to_string(r.type) +
                                     " data=C:\\data options args=--lang=fa --no-proxy-server signOn=0"}));
    answered.clear();
  }
  RegDeleteTreeW(HKEY_CURRENT_USER, clientKey);
  setEnvVar("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "");
}

// ---- The whole program ----

// The server on a loopback port of its own: every request gets 200, with the body served at its path
// (empty by default, which passes the health check, so the program opens the server's page).
class healthServer {
 public:
  healthServer() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 8);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        SOCKET c = accept(listener_, nullptr, nullptr);
        if (c == INVALID_SOCKET) return;  // closed: the test is over
        char buf[4096];
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
          int n = recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          request.append(buf, n);
        }
        std::string body;
        {
          const size_t from = request.find(' ') + 1;
          const std::string path = request.substr(from, request.find_first_of(" ?", from) - from);
          std::lock_guard lock(mu_);
          if (auto it = files_.find(path); it != files_.end()) body = it->second;
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\nConnection: close\r\n\r\n" + body;
        for (size_t sent = 0; sent < answer.size();) {
          int n = send(c, answer.data() + sent,
                       static_cast<int>(std::min<size_t>(answer.size() - sent, 1 << 20)), 0);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
        closesocket(c);
      }
    });
  }
  ~healthServer() {
    closesocket(listener_);
    thread_.join();
    WSACleanup();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // What a path answers from now on; every other path answers an empty body.
  void serve(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(body);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  SOCKET listener_;
  int port_ = 0;
  std::thread thread_;
};

// How a run of talvorn.exe with the stand-in ended.
struct programRun {
  bool ended = false;  // within the minute
  DWORD code = 9;
  DWORD pid = 0;
};

// Runs `dir`/talvorn.exe with `args`, the settings file `settings` and the stand-in playing `scenario`,
// which records into `dir`/fake.log; `meanwhile` runs while the program does; ends it after a minute.
programRun runProgram(const fs::path& dir, const std::wstring& scenario, const std::wstring& args,
                      const std::string& settings = R"({"closeToTray": false})",
                      const std::function<void(HANDLE process, DWORD pid)>& meanwhile = nullptr) {
  // Closing the window ends most runs; hiding it to the tray has a test of its own.
  fs::create_directories(dir / "TALVORN-data");
  std::ofstream(dir / "TALVORN-data" / "desktop.json") << settings;
  SetEnvironmentVariableW(L"FAKE_WEBVIEW2_LOG", widen(u8str(dir / "fake.log")).c_str());
  SetEnvironmentVariableW(L"FAKE_WEBVIEW2_SCENARIO", scenario.c_str());
  SetEnvironmentVariableW(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", nullptr);  // the program's own, only
  std::wstring cmd = L"\"" + widen(u8str(dir / "talvorn.exe")) + L"\"" + (args.empty() ? L"" : L" " + args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  programRun run;
  const bool started =
      CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(L"FAKE_WEBVIEW2_LOG", nullptr);
  SetEnvironmentVariableW(L"FAKE_WEBVIEW2_SCENARIO", nullptr);
  if (!started) return run;
  if (meanwhile) meanwhile(pi.hProcess, pi.dwProcessId);
  run.ended = WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0;
  if (!run.ended) TerminateProcess(pi.hProcess, 9);
  GetExitCodeProcess(pi.hProcess, &run.code);
  run.pid = pi.dwProcessId;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return run;
}

// The main window of the program's process `pid`.
HWND mainWindowOf(DWORD pid) {
  HWND main = nullptr;
  while ((main = FindWindowExW(nullptr, main, L"webview", L"TALVORN"))) {
    DWORD owner = 0;
    GetWindowThreadProcessId(main, &owner);
    if (owner == pid) break;
  }
  return main;
}

// Waits until the program says in its settings that the tray hint was shown: the stand-in's page
// has closed the window into the tray.
bool waitHinted(const fs::path& dir) {
  const fs::path settings = dir / "TALVORN-data" / "desktop.json";
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(45);
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(100)))
    if (has(readAll(settings), "\"trayHinted\": true")) return true;
  return false;
}

// talvorn.exe with the stand-in beside it runs its whole start routine; the stand-in then plays a
// page at the server's origin that calls the bridge, a frame, permission requests, a link the window
// refuses, a stranger's document that calls too, the page again and a call of the page that is gone,
// and closes the window.
TEST(Program, RunsItsStartRoutineAgainstTheRuntime) {
  healthServer server;
  const std::string origin = server.origin();
  const fs::path dir = freshDir("wv2prog");
  fs::copy_file(u8path(TALVORN_EXE), dir / "talvorn.exe");
  fs::copy_file(u8path(FAKE_RUNTIME), dir / "WebView2Loader.dll");
  const fs::path log = dir / "fake.log";
  const programRun run = runProgram(dir, L"1", widen(origin) + L"/");
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.code, 0u);

  const std::string rec = readAll(log);
  EXPECT_TRUE(
      inOrder(rec, {"create loader folder=<null> data=" + u8str(dir / "TALVORN-data") + " no options"}));
  EXPECT_TRUE(has(rec, "environment args=--disk-cache-size=")) << "the browser arguments were not published";
  // The answers are queued for the loop's next turn, so they follow the rest of the page's turn.
  EXPECT_TRUE(inOrder(rec, {"init (function() {", "html <!DOCTYPE html>", "navigate " + origin + "\n",
                            "navigation " + origin + " goes on",
                            evalIn(docA, "window._rpc[1].resolve(null); window._rpc[1] = undefined"),
                            evalIn(docA, R"(window._rpc[2].reject("function arguments mismatch"); )"
                                         R"(window._rpc[2] = undefined)"),
                            "close"}));
  const auto ownPage = rec.find("navigation data:text/html;charset=utf-8,<!DOCTYPE html>");
  ASSERT_NE(ownPage, std::string::npos) << rec;
  EXPECT_LT(rec.find(" goes on", ownPage), rec.find(" cancelled", ownPage))
      << "the program's own page is shown";
  EXPECT_TRUE(inOrder(rec, {"navigate " + origin + "\n", "frame message without a frame handler",
                            "permission " + origin + " under " + origin + " -> 1",
                            "permission https://evil.example/ under " + origin + " -> 2",
                            "navigation javascript:alert(1) cancelled", "close"}));
  EXPECT_TRUE(has(rec, "init (function() { var name = \"tnStreaming\";"));
  for (const char* id : {"_rpc[3]", "_rpc[4]", "_rpc[5]"}) EXPECT_FALSE(has(rec, id)) << id;
  EXPECT_FALSE(has(rec, "unexpected slot"));
  const std::string started = readAll(dir / "TALVORN-data" / "start.log");
  EXPECT_TRUE(has(started, "blocked tn* call from https://evil.example")) << started;
  EXPECT_TRUE(has(started, "navigation refused: a javascript: document")) << started;
  fs::remove_all(dir);
}

// With closeToTray on, the page's close hides the window: the program runs on and remembers that its
// hint was shown, and a click on the tray icon brings the window back, still without a caption.
TEST(Program, ClosingHidesItToTheTrayAndTheIconBringsItBack) {
  healthServer server;
  const fs::path dir = freshDir("wv2tray");
  fs::copy_file(u8path(TALVORN_EXE), dir / "talvorn.exe");
  fs::copy_file(u8path(FAKE_RUNTIME), dir / "WebView2Loader.dll");
  bool hinted = false, found = false, hidden = false, running = false, back = false;
  RECT frame{}, client{};
  const programRun run = runProgram(dir, L"1", widen(server.origin()) + L"/", R"({"closeToTray": true})",
                                    [&](HANDLE process, DWORD pid) {
                                      hinted = waitHinted(dir);
                                      HWND main = mainWindowOf(pid);
                                      found = main != nullptr;
                                      hidden = !IsWindowVisible(main);
                                      running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
                                      SendMessageW(main, WM_APP + 1, 1, WM_LBUTTONUP);
                                      back = IsWindowVisible(main);
                                      GetWindowRect(main, &frame);
                                      GetClientRect(main, &client);
                                      MapWindowPoints(main, nullptr, reinterpret_cast<POINT*>(&client), 2);
                                      TerminateProcess(process, 0);
                                    });
  ASSERT_TRUE(run.ended);
  EXPECT_TRUE(hinted) << readAll(dir / "TALVORN-data" / "desktop.json");
  ASSERT_TRUE(found);
  EXPECT_TRUE(hidden);
  EXPECT_TRUE(running) << "closing to the tray does not end the program";
  EXPECT_TRUE(back);
  EXPECT_EQ(client.top, frame.top) << "the page reaches the window's top edge";
  const std::string log = readAll(dir / "TALVORN-data" / "start.log");
  EXPECT_TRUE(has(log, "tray+hooks ok"));
  EXPECT_FALSE(has(log, " exit\n"));
  fs::remove_all(dir);
}

// A second start hands its link to the running program, whose page hears of it; hand-off messages
// that are too large or carry no link of the scheme are refused. The scheme points at the program.
TEST(Program, ASecondStartHandsItsLinkToTheRunningProgram) {
  healthServer server;
  const fs::path dir = freshDir("wv2link");
  fs::copy_file(u8path(TALVORN_EXE), dir / "talvorn.exe");
  fs::copy_file(u8path(FAKE_RUNTIME), dir / "WebView2Loader.dll");
  DWORD second = 9;
  LRESULT oversized = 9, stranger = 9, empty = 9;
  std::wstring command;
  const programRun run = runProgram(
      dir, L"1", widen(server.origin()) + L"/", R"({"closeToTray": true})", [&](HANDLE process, DWORD pid) {
        if (!waitHinted(dir)) return;
        std::wstring cmd = L"\"" + widen(u8str(dir / "talvorn.exe")) + L"\" talvorn://invite/1";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
          WaitForSingleObject(pi.hProcess, 30000);
          GetExitCodeProcess(pi.hProcess, &second);
          CloseHandle(pi.hThread);
          CloseHandle(pi.hProcess);
        }
        HWND main = mainWindowOf(pid);
        auto send = [&](ULONG_PTR tag, std::wstring text, DWORD bytes) {
          COPYDATASTRUCT c{tag, bytes, text.data()};
          return SendMessageW(main, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&c));
        };
        oversized = send(45613, std::wstring(4200, L'a'), 8400);
        stranger = send(45613, L"https://evil.example/", 44);
        empty = send(45613, L"", 2);
        wchar_t value[1024];
        DWORD size = sizeof value;
        if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Classes\\talvorn\\shell\\open\\command", nullptr,
                         RRF_RT_REG_SZ, nullptr, value, &size) == ERROR_SUCCESS)
          command = value;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the page's turn
        TerminateProcess(process, 0);
      });
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(second, 0u) << "the second start ends after the hand-off";
  EXPECT_EQ(oversized, 0);
  EXPECT_EQ(stranger, 0) << "only links of the scheme are taken";
  EXPECT_EQ(empty, 1) << "an empty hand-off asks for the window";
  const std::string rec = readAll(dir / "fake.log");
  const std::string script = "window.__tnDeepLink&&window.__tnDeepLink(\"talvorn://invite/1\")";
  const auto first = rec.find(script);
  EXPECT_NE(first, std::string::npos) << rec;
  EXPECT_EQ(rec.find(script, first + 1), std::string::npos) << "once";
  EXPECT_FALSE(has(rec, "__tnDeepLink(\"https://evil"));
  EXPECT_EQ(narrow(command).front(), '"');
  EXPECT_TRUE(has(narrow(command), "talvorn.exe\" \"%1\"")) << narrow(command);
  fs::remove_all(dir);
}

// The program updates itself from its server: the page's check downloads the signed build of the
// next version, swaps it in, and the program restarts as that build, which removes the old file.
TEST(Program, UpdatesItselfAndStartsAsTheNewBuild) {
  healthServer server;
  const std::string next = readAll(u8path(TALVORN_NEXT_EXE));
  ASSERT_GT(next.size(), 1u << 20);
  server.serve("/download/desktop.json", R"({"version":"2.6.43"})");
  server.serve("/download/TALVORN.exe", next);
  server.serve("/download/TALVORN.exe.sig", testkey::base64(testkey::sign(next)) + "\n");

  const fs::path dir = freshDir("wv2update");
  fs::copy_file(u8path(TALVORN_EXE), dir / "talvorn.exe");
  fs::copy_file(u8path(FAKE_RUNTIME), dir / "WebView2Loader.dll");
  const std::string before = readAll(dir / "talvorn.exe");
  std::ofstream(dir / "server.txt") << server.origin();  // the restarted program keeps its server
  const programRun run = runProgram(dir, L"update", L"");
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.code, 0u) << "the restart ends the old process with 0";

  // The new build checks again, finds itself the latest, and its window closes.
  const fs::path log = dir / "TALVORN-data" / "start.log";
  const auto logged = [&](const std::string& line) { return readAll(log).find(line) != std::string::npos; };
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < end && !logged("\nexit") && !logged(" exit");)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(logged("start 2.6.43 args=--restart " + std::to_string(run.pid))) << readAll(log);
  EXPECT_EQ(readAll(dir / "talvorn.exe"), next);
  EXPECT_NE(next, before);
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
       std::chrono::steady_clock::now() < end && fs::exists(dir / "talvorn.exe.old");)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(dir / "talvorn.exe.old")) << "the new run removes the old file";
  EXPECT_FALSE(fs::exists(dir / "talvorn.exe.new"));
  EXPECT_TRUE(has(readAll(dir / "fake.log"), "_rpc[1].resolve(\"latest\")")) << "the new build's answer";
  fs::remove_all(dir);
}

std::wstring windowsPath(const std::string& p) {
  std::wstring w = widen(p);
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  return w;
}

// The picture in several sizes, and per-monitor DPI awareness declared in the manifest, which this
// test program carries too.
TEST(Program, CarriesItsIconAndDeclaresPerMonitorDpiAwareness) {
  HMODULE exe = LoadLibraryExW(windowsPath(TALVORN_EXE).c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_TRUE(exe);
  HRSRC manifest = FindResourceW(exe, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_TRUE(manifest);
  const std::string text(static_cast<const char*>(LockResource(LoadResource(exe, manifest))),
                         SizeofResource(exe, manifest));
  EXPECT_TRUE(has(text, ">PerMonitorV2, PerMonitor</dpiAwareness>")) << text;

  HRSRC group = FindResourceW(exe, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14));  // the icon's directory
  ASSERT_TRUE(group);
  const auto* dir = static_cast<const BYTE*>(LockResource(LoadResource(exe, group)));
  const int count = dir[4] | dir[5] << 8;
  std::vector<int> sizes;
  for (int i = 0; i < count; ++i) sizes.push_back(dir[6 + 14 * i] ? dir[6 + 14 * i] : 256);
  for (int size : {16, 24, 32, 48, 256})
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), size), sizes.end()) << size;
  FreeLibrary(exe);

  EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()),
            DPI_AWARENESS_PER_MONITOR_AWARE);
}

// The message box of this run, once it is up.
HWND boxOf(DWORD pid) {
  struct search {
    DWORD pid;
    HWND box = nullptr;
  } s{pid};
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<search*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        wchar_t cls[16] = {};
        GetClassNameW(w, cls, 16);
        if (owner != s->pid || std::wstring(cls) != L"#32770") return TRUE;
        s->box = w;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.box;
}

// Without a runtime the program says why, tells the user, and ends in order.
TEST(Program, WithoutARuntimeSaysSoAndEnds) {
  const fs::path dir = freshDir("wv2none");
  fs::copy_file(u8path(TALVORN_EXE), dir / "talvorn.exe");
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE err = CreateFileW(widen(u8str(dir / "stderr.txt")).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(err, INVALID_HANDLE_VALUE);
  // No browser is started for the download page.
  SetEnvironmentVariableW(L"WINEDLLOVERRIDES", L"winebrowser.exe=d;mscoree,mshtml=");
  SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", nullptr);
  std::wstring cmd = L"\"" + widen(u8str(dir / "talvorn.exe")) + L"\" http://127.0.0.1:9/";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdError = si.hStdOutput = err;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
  CloseHandle(err);
  HWND box = nullptr;
  for (int i = 0; i < 300 && !box && WaitForSingleObject(pi.hProcess, 100) == WAIT_TIMEOUT; ++i)
    box = boxOf(pi.dwProcessId);
  std::wstring said;
  if (box) {
    // The box's window exists a moment before its text does.
    for (int i = 0; i < 100 && said.empty(); ++i) {
      said.assign(1024, L'\0');
      said.resize(GetDlgItemTextW(box, 0xFFFF, said.data(), 1024));
      if (said.empty()) Sleep(50);
    }
    PostMessageW(box, WM_COMMAND, IDOK, 0);
  }
  const DWORD waited = WaitForSingleObject(pi.hProcess, 30000);
  if (waited != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 9);
  DWORD code = 9;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  ASSERT_TRUE(box) << "no message box";
  EXPECT_TRUE(has(narrow(said), "WebView2")) << narrow(said);
  ASSERT_EQ(waited, WAIT_OBJECT_0);
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(has(readAll(dir / "stderr.txt"), "Error calling Webview2Loader: "))
      << readAll(dir / "stderr.txt");
  EXPECT_TRUE(has(readAll(dir / "TALVORN-data" / "start.log"), "browser control not created"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace talvorn
