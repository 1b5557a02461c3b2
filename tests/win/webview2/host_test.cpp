// The Windows host window and its WebView2 control, driven through a stand-in runtime that plays the
// loader beside this program (fake_runtime.cpp): what the host asks of the runtime, and what it does
// with the page's messages and permission requests.
#include <windows.h>
#include <winsock2.h>

#include <objbase.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "../../unit/testkey.h"
#include "base/fspath.h"
#include "base/os.h"
#include "base/uithread.h"
#include "base/utf16_win32.h"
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
  int message(const char* from, const char* text, bool frame = false) const {
    return fn<int (*)(const char*, const char*, int)>("fakeWebMessage")(from, text, frame);
  }
  void source(const char* uri) const { fn<void (*)(const char*)>("fakeSetSource")(uri); }
  int permission(const char* uri) const { return fn<int (*)(const char*, int)>("fakePermission")(uri, 1); }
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
    options.KeepVisible = [this] { return keepVisible; };
  }
  void TearDown() override {
    host.reset();
    fs::remove_all(data);
  }

  void create() {
    auto made = WinHostFactory().create(options);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<WebView>>(made))
        << "failure " << static_cast<int>(std::get<hostFailure>(made));
    host = std::move(std::get<std::unique_ptr<WebView>>(made));
    hwnd = reinterpret_cast<HWND>(host->Window());
  }
  // Runs the loop until what is queued now, and what that queues, has run.
  void settle() {
    host->Dispatch([this] { host->Dispatch([this] { host->Destroy(); }); });
    host->Run();
  }

  fs::path data;
  HostOptions options;
  bool keepVisible = false;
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
  EXPECT_TRUE(
      inOrder(besideUs().records(),
              {"create loader folder=<null> data=" + u8str(data) + " no options", "controller",
               "add WebMessageReceived", "add PermissionRequested", "context menus 1", "devtools 0",
               "password autosave 1", "autofill 1",
               "focus 0",  // asked for on activation, before the control existed
               "init window.external={invoke:s=>window.chrome.webview.postMessage(s)}", clientBounds(hwnd)}));
  EXPECT_FALSE(has(besideUs().records(), "unexpected slot"));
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
  EXPECT_FALSE(has(besideUs().records(), "unexpected slot"));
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

// Only the top-level document of a trusted page reaches the bridge; every message comes back to the
// page as its own `message` event.
TEST_F(WebView2Host, BridgeAnswersOnlyTheTopDocumentOfATrustedPage) {
  ASSERT_NO_FATAL_FAILURE(create());
  ASSERT_FALSE(host->Bind("tnEcho", [](const std::string& s) { return s; }));
  EXPECT_TRUE(has(besideUs().records(), "init (function() { var name = \"tnEcho\";"));
  struct row {
    const char* from;
    const char* text;  // null: a message that is not a string
    bool frame;
    int delivered;  // as the stand-in reports: 1 to the web view's handler, 0 to a frame's
  };
  const char* page = "https://talvorn.example/app";
  for (const row& r :
       {row{page, R"({"id":1,"method":"tnEcho","params":["hi"]})", false, 1},
        row{page, R"({"id":2,"method":"tnEcho","params":[]})", false, 1},
        row{"https://evil.example/", R"({"id":3,"method":"tnEcho","params":["x"]})", false, 1},
        row{"", R"({"id":4,"method":"tnEcho","params":["x"]})", false, 1},
        row{page, R"({"id":5,"method":"tnEcho","params":["x"]})", true, 0}, row{page, nullptr, false, 1}}) {
    EXPECT_EQ(besideUs().message(r.from, r.text, r.frame), r.delivered);
  }
  settle();
  const std::string rec = besideUs().records();
  EXPECT_TRUE(inOrder(
      rec,
      {R"(echo {"id":1,"method":"tnEcho","params":["hi"]})", R"(echo {"id":2,"method":"tnEcho","params":[]})",
       R"(echo {"id":3,"method":"tnEcho","params":["x"]})",
       R"(echo {"id":4,"method":"tnEcho","params":["x"]})", "echo \n",
       R"(eval window._rpc[1].resolve("hi"); window._rpc[1] = undefined)",
       R"(eval window._rpc[2].reject("function arguments mismatch"); window._rpc[2] = undefined)"}));
  for (const char* id : {"_rpc[3]", "_rpc[4]", "_rpc[5]"}) EXPECT_FALSE(has(rec, id)) << id;

  // WebView2 takes NUL-terminated texts: one with a NUL inside is not cut short but dropped.
  besideUs().clear();
  host->Eval(std::string("first\0second", 12));
  host->Init(std::string("first\0second", 12));
  EXPECT_EQ(besideUs().records(), "");
}

TEST_F(WebView2Host, PermissionsGoOnlyToATrustedTopLevelPage) {
  ASSERT_NO_FATAL_FAILURE(create());
  struct row {
    const char* top;
    const char* asking;
    int state;  // 1 allow, 2 deny
  };
  for (const row& r : {row{"https://talvorn.example/app", "https://talvorn.example/app", 1},
                       row{"https://talvorn.example/app", "https://talvorn.example/", 1},
                       row{"https://talvorn.example/app", "https://evil.example/", 2},  // a frame inside
                       row{"https://evil.example/", "https://evil.example/", 2},
                       row{"https://evil.example/", "https://talvorn.example/", 2}}) {
    SCOPED_TRACE(std::string(r.top) + " " + r.asking);
    besideUs().source(r.top);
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

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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

// Runs `dir`/talvorn.exe with `args` and the stand-in playing `scenario`, which records into
// `dir`/fake.log; ends it after a minute.
programRun runProgram(const fs::path& dir, const std::wstring& scenario, const std::wstring& args) {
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
  run.ended = WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0;
  if (!run.ended) TerminateProcess(pi.hProcess, 9);
  GetExitCodeProcess(pi.hProcess, &run.code);
  run.pid = pi.dwProcessId;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return run;
}

// talvorn.exe with the stand-in beside it runs its whole start routine; the stand-in then plays a
// page at the server's origin that calls the bridge, a stranger that calls too, a frame, and
// permission requests, and closes the window.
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
  EXPECT_TRUE(inOrder(
      rec,
      {"init window.external={invoke:s=>window.chrome.webview.postMessage(s)}", "html <!DOCTYPE html>",
       "navigate " + origin + "\n", "eval window._rpc[1].resolve(null); window._rpc[1] = undefined\n",
       R"(eval window._rpc[2].reject("function arguments mismatch"); window._rpc[2] = undefined)", "close"}));
  EXPECT_TRUE(inOrder(rec, {"navigate " + origin + "\n", "frame message without a frame handler",
                            "permission " + origin + " under " + origin + " -> 1",
                            "permission https://evil.example/ under " + origin + " -> 2", "close"}));
  EXPECT_TRUE(has(rec, "init (function() { var name = \"tnStreaming\";"));
  for (const char* id : {"_rpc[3]", "_rpc[4]"}) EXPECT_FALSE(has(rec, id)) << id;
  EXPECT_FALSE(has(rec, "unexpected slot"));
  EXPECT_TRUE(has(readAll(dir / "TALVORN-data" / "start.log"), "blocked tn* call from https://evil.example"));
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
