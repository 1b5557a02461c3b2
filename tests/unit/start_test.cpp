#include "app/start.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "app/instance.h"
#include "base/fspath.h"
#include "base/os.h"
#include "base/settings.h"
#include "base/shell.h"
#include "capture/audio/ports.h"
#include "capture/picker/ports.h"
#include "programdir.h"
#include "webhost/webview.h"

namespace talvorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every call the start routine makes into the platform, in order, from any thread.
struct journal {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;

  void add(std::string c) {
    {
      std::lock_guard lock(mu);
      calls.push_back(std::move(c));
    }
    cv.notify_all();
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return calls;
  }
  bool waitFor(const std::string& c, std::size_t times = 1) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s,
                       [&] { return std::size_t(std::count(calls.begin(), calls.end(), c)) >= times; });
  }
};

// A host window without a screen: a real dispatch queue and bridge table, and a loop that runs
// queued closures on the thread that called Run until Destroy.
class fakeWindow final : public webviewBase {
 public:
  explicit fakeWindow(journal& j) : j_(j) {}

  void Run() override {
    j_.add("Run");
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return woken_ || destroyed_; });
      if (destroyed_) break;
      woken_ = false;
      lock.unlock();
      drain();
      lock.lock();
    }
  }
  void Eval(const std::string&) override { j_.add("Eval"); }
  void Init(const std::string&) override {}
  void Navigate(const std::string& url) override { j_.add("Navigate " + url); }
  void SetHtml(const std::string&) override { j_.add("SetHtml"); }
  void SetSize(int w, int h, Hint hint) override {
    j_.add("SetSize " + std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(hint));
  }
  WindowHandle Window() override { return 1; }
  void Show() override { j_.add("Show"); }
  void Hide() override { j_.add("Hide"); }
  void Destroy() override {
    {
      std::lock_guard lock(mu_);
      if (destroyed_) return;
      destroyed_ = true;
    }
    cv_.notify_all();
    j_.add("Destroy");
  }

  // What the page would post, handled on the UI thread as the browser does.
  void post(const std::string& message) {
    Dispatch([this, message] { msgcb(message); });
  }

 protected:
  void wake() override {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  }

 private:
  journal& j_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false, destroyed_ = false;
};

struct fakeHosts final : HostFactory {
  journal& j;
  std::optional<hostFailure> failure;
  fakeWindow* made = nullptr;
  explicit fakeHosts(journal& j) : j(j) {}
  HostOptions options;  // of the last window made
  std::variant<std::unique_ptr<WebView>, hostFailure> create(const HostOptions& o) override {
    j.add("create " + o.Title + " " + std::to_string(o.Width) + "x" + std::to_string(o.Height));
    options = o;
    if (failure) return *failure;
    auto w = std::make_unique<fakeWindow>(j);
    made = w.get();
    return std::unique_ptr<WebView>(std::move(w));
  }
};

struct fakeInstance final : InstancePort {
  journal& j;
  bool free = true;
  forwardFn onForward;
  explicit fakeInstance(journal& j) : j(j) {}
  bool waitForExit(std::int64_t pid, std::chrono::milliseconds) override {
    j.add("waitForExit " + std::to_string(pid));
    return true;
  }
  void sleep(std::chrono::milliseconds d) override { j.add("instance sleep " + std::to_string(d.count())); }
  bool acquire() override {
    j.add("acquire");
    return free;
  }
  bool forward(const std::string& link) override {
    j.add("forward " + link);
    return true;
  }
  void serve(forwardFn f) override {
    j.add("serve");
    onForward = std::move(f);
  }
  void stopServing() override {
    j.add("stopServing");
    onForward = nullptr;
  }
};

struct fakeShell final : Shell {
  journal& j;
  explicit fakeShell(journal& j) : j(j) {}
  void msgBox(const std::string& text) override { j.add("msgBox " + text); }
  bool askYesNo(const std::string& text, const std::function<bool()>&) override {
    j.add("askYesNo " + text);
    return false;
  }
  result<> openURL(const std::string& target) override {
    j.add("openURL " + target);
    return {};
  }
};

// A program folder of its own, with default settings, for one run of the start routine.
class StartRoutine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(cfgMu);
    cfg = settings{};
  }

  int run(std::vector<std::string> args) {
    platformPorts ports{instance,
                        hosts,
                        shell,
                        [this] { j.add("installFatalHandler"); },
                        [this](const std::string& origin) { j.add("publishBrowserArgs " + origin); },
                        [this](const std::string&, const std::vector<std::string>&) -> result<> {
                          j.add("spawn");
                          return {};
                        },
                        [this](int) { j.add("exit"); },
                        [this](std::chrono::milliseconds d) { j.add("sleep " + std::to_string(d.count())); },
                        [this](const std::function<bool()>& cancelled) { return certs(cancelled); },
                        [this](const httpRequest& r) -> result<httpResponse> {
                          j.add("GET " + r.url);
                          httpResponse ok;
                          ok.status = 200;
                          return ok;
                        }};
    ports.shellRunas = runas;
    return startRoutine(args, ports);
  }

  // Starts the routine on `ui` and, once the window runs, has the page ask for the signing keys.
  fakeWindow* runAndAskForKeys(std::thread& ui) {
    ui = std::thread([this] { EXPECT_EQ(run({}), 0); });
    EXPECT_TRUE(j.waitFor("Run"));
    fakeWindow* w = hosts.made;
    w->post(R"({"id":1,"method":"tnGoogleCerts","params":[]})");
    return w;
  }

  // The messages of the start log, without their time stamps.
  std::vector<std::string> logMessages() { return own.logMessages(); }

  ownProgramDir own{"talvorn-start"};
  const fs::path& dir = own.path();
  journal j;
  std::function<std::string(const std::function<bool()>& cancelled)> certs =
      [](const std::function<bool()>&) { return std::string("{}"); };
  std::function<bool()> runas;  // none: the platform has nothing to elevate to
  fakeInstance instance{j};
  fakeHosts hosts{j};
  fakeShell shell{j};
};

TEST_F(StartRoutine, RunsItsStepsInOrderAndEndsWhenTheWindowIsGone) {
  std::thread ui([&] { EXPECT_EQ(run({"--tray", "http://127.0.0.1:9/"}), 0); });
  // The first load attempt checks the server's health off the UI thread, then hands the loop the address.
  ASSERT_TRUE(j.waitFor("Navigate http://127.0.0.1:9"));
  hosts.made->Dispatch([w = hosts.made] { w->Destroy(); });
  ui.join();

  auto calls = j.snapshot();
  std::erase(calls, "GET http://127.0.0.1:9/api/health");
  EXPECT_THAT(calls, ElementsAre("installFatalHandler", "acquire", "publishBrowserArgs http://127.0.0.1:9",
                                 "create TALVORN 1320x820", "SetSize 420x600 2", "serve", "Hide", "SetHtml",
                                 "Run", "Navigate http://127.0.0.1:9", "Destroy", "stopServing"));
  EXPECT_EQ(j.waitFor("GET http://127.0.0.1:9/api/health"), true);
  auto log = logMessages();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0], "start 2.6.42 args=--tray http://127.0.0.1:9/");
  EXPECT_THAT(log[1], HasSubstr("cfg loaded, data="));
  EXPECT_EQ(std::vector<std::string>(log.begin() + 2, log.end()),
            (std::vector<std::string>{"webview created", "tray+hooks ok", "window ready, running", "exit"}));
}

// The host reports a SIGTERM from the session on the UI thread: the program ends as its own quit
// ends it, with the exit line, which is no crash at the next start.
TEST_F(StartRoutine, AnEndAskedForFromOutsideQuitsInOrder) {
  std::thread ui([&] { EXPECT_EQ(run({"http://127.0.0.1:9/"}), 0); });
  ASSERT_TRUE(j.waitFor("Navigate http://127.0.0.1:9"));
  hosts.made->Dispatch([this] { hosts.options.EndRequested("SIGTERM"); });
  ui.join();

  auto calls = j.snapshot();
  EXPECT_THAT(std::vector<std::string>(calls.end() - 3, calls.end()),
              ElementsAre("Navigate http://127.0.0.1:9", "Destroy", "stopServing"));
  auto log = logMessages();
  ASSERT_GE(log.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(log.end() - 2, log.end()), ElementsAre("SIGTERM -> quit", "exit"));
}

TEST_F(StartRoutine, SecondInstanceHandsOverItsLinkAndEnds) {
  instance.free = false;
  EXPECT_EQ(run({"talvorn://join/x"}), 0);
  EXPECT_THAT(j.snapshot(), ElementsAre("installFatalHandler", "acquire", "forward talvorn://join/x"));
  auto log = logMessages();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], "another instance is running -> exit");
}

TEST_F(StartRoutine, WithoutABrowserControlTellsTheUserAndEnds) {
  struct row {
    hostFailure failure;
    std::string lang;
    std::string box;
    bool opensDownloadPage;
  };
  for (const row& r :
       {row{hostFailure::runtimeMissing, "", "msgBox Microsoft Edge WebView2 Runtime is not installed.",
            true},
        row{hostFailure::noDisplay, "fa", "msgBox \u200FTALVORN", false},
        row{hostFailure::engineFailed, "", "msgBox TALVORN cannot start its browser engine", false}}) {
    SCOPED_TRACE(static_cast<int>(r.failure));
    j.calls.clear();
    fs::create_directories(dir / "TALVORN-data");
    std::ofstream(dir / "TALVORN-data" / "desktop.json") << R"({"lang":")" << r.lang << R"("})";
    hosts.failure = r.failure;
    EXPECT_EQ(run({}), 0);
    auto calls = j.snapshot();
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(calls[4].rfind(r.box, 0), 0u) << calls[4];
    EXPECT_EQ(calls.size(), r.opensDownloadPage ? 6u : 5u);
    if (r.opensDownloadPage) {
      EXPECT_EQ(calls[5].rfind("openURL https://", 0), 0u);
    }
    EXPECT_EQ(logMessages().back(), "browser control not created");
  }
}

TEST_F(StartRoutine, RunAsAdminRelaunchesElevatedWhereThePlatformCan) {
  struct row {
    const char* name;
    std::function<bool()> runas;
    const char* line;  // the start-log line after "cfg loaded"
    bool createsWindow;
  };
  for (const row& r :
       {row{"unsupported", nullptr, "runAsAdmin ignored: nothing to elevate to on this desktop", true},
        row{"started", [] { return true; }, "relaunched elevated -> exit", false},
        row{"declined", [] { return false; }, "browser control not created", true}}) {
    SCOPED_TRACE(r.name);
    j.calls.clear();
    fs::create_directories(dir / "TALVORN-data");
    std::ofstream(dir / "TALVORN-data" / "desktop.json") << R"({"runAsAdmin":true})";
    fs::remove(dir / "TALVORN-data" / "start.log");
    hosts.failure = hostFailure::engineFailed;  // ends right after the window would be made
    runas = r.runas;
    EXPECT_EQ(run({}), 0);
    auto log = logMessages();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[2], r.line);
    auto calls = j.snapshot();
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "create TALVORN 1320x820") != calls.end(),
              r.createsWindow);
  }
}

// The user closed the window while the browser was still being made: nothing is missing, so
// nothing is reported.
TEST_F(StartRoutine, AWindowClosedBeforeItsBrowserIsReadyEndsQuietly) {
  hosts.failure = hostFailure::closed;
  EXPECT_EQ(run({}), 0);
  for (const auto& call : j.snapshot()) {
    EXPECT_NE(call.rfind("msgBox", 0), 0u) << call;
    EXPECT_NE(call.rfind("openURL", 0), 0u) << call;
  }
  EXPECT_EQ(logMessages().back(), "window closed before the browser was ready");
}

TEST_F(StartRoutine, ClearCacheRemovesTheBrowserCachesBeforeTheBrowserStarts) {
  const fs::path profile = dir / "TALVORN-data" / "EBWebView";
  fs::create_directories(profile / "Default" / "Cache" / "WebKitCache");
  fs::create_directories(profile / "Default" / "LocalStorage");
  std::ofstream(profile / "Default" / "Cache" / "WebKitCache" / "entry") << "x";
  hosts.failure = hostFailure::runtimeMissing;  // ends right after the browser would start
  EXPECT_EQ(run({"--restart", "--clearcache"}), 0);
  EXPECT_FALSE(fs::exists(profile / "Default" / "Cache"));
  EXPECT_TRUE(fs::exists(profile / "Default" / "LocalStorage"));
}

// A whole run with the page calling in while other threads hand work to the UI thread: the
// thread checkers see the start, 50 bridge calls, a hand-off from a second instance and the end.
TEST_F(StartRoutine, PageCallsAndAHandOffWhileRunning) {
  std::thread ui([&] { EXPECT_EQ(run({}), 0); });
  ASSERT_TRUE(j.waitFor("Run"));
  fakeWindow* w = hosts.made;
  std::vector<std::thread> pages;
  for (int t = 0; t < 5; ++t)
    pages.emplace_back([w, t] {
      for (int i = 0; i < 10; ++i)
        w->post(R"({"id":)" + std::to_string(t * 10 + i + 1) + R"(,"method":"tnLowMode","params":[]})");
    });
  std::thread second([&] { instance.onForward("talvorn://join/y", ""); });
  for (auto& p : pages) p.join();
  second.join();
  ASSERT_TRUE(j.waitFor("Show"));
  // A settlement is queued behind the call that made it, so the end waits for all of them.
  EXPECT_TRUE(j.waitFor("Eval", 50));  // every call settled
  w->Dispatch([w] { w->Destroy(); });
  ui.join();
  EXPECT_EQ(logMessages().back(), "exit");
}

// Marks when the keys' fetch has begun, for the test waiting on the other side.
struct fetchStarted {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  void enter() {
    std::lock_guard lock(mu);
    entered = true;
    cv.notify_all();
  }
  bool await() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [this] { return entered; });
  }
};

// Quitting while the keys wait on the network ends the wait: the worker's stop cancels the request
// instead of waiting out its 10 s.
TEST_F(StartRoutine, QuittingCancelsTheSigningKeysRequest) {
  fetchStarted started;
  certs = [&](const std::function<bool()>& cancelled) {
    started.enter();
    auto until = std::chrono::steady_clock::now() + 20s;  // far beyond the test's patience
    while (!cancelled() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return std::string(cancelled() ? "cancelled" : "waited it out");
  };
  std::thread ui;
  fakeWindow* w = runAndAskForKeys(ui);
  ASSERT_TRUE(started.await());
  auto t0 = std::chrono::steady_clock::now();
  w->Dispatch([w] { w->Destroy(); });
  ui.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "the quit waited for the request";
}

// The signing keys wait on the network on a worker: meanwhile the page's other calls settle and
// closures from other threads run.
TEST_F(StartRoutine, FetchingTheSigningKeysLeavesTheWindowFree) {
  fetchStarted started;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  certs = [&](const std::function<bool()>&) {
    started.enter();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
    return std::string("keys");
  };
  auto release = [&] {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  };
  std::thread ui;
  fakeWindow* w = runAndAskForKeys(ui);
  EXPECT_TRUE(started.await());
  w->post(R"({"id":2,"method":"tnLowMode","params":[]})");
  w->Dispatch([this] { j.add("ping"); });
  const bool free = j.waitFor("Eval") && j.waitFor("ping");
  release();
  EXPECT_TRUE(free) << "the window waited for the keys";
  EXPECT_TRUE(j.waitFor("Eval", 2)) << "the keys' call settles once they are there";
  w->Dispatch([w] { w->Destroy(); });
  ui.join();
}

// A dialog that stays open until the test closes it.
struct openDialog final : FilePicker {
  std::mutex mu;
  std::function<void(std::optional<std::string>)> chosen;
  journal& j;
  explicit openDialog(journal& j) : j(j) {}
  void choose(const pickRequest&, std::function<void(std::optional<std::string>)> c) override {
    {
      std::lock_guard lock(mu);
      chosen = std::move(c);
    }
    j.add("choose");
  }
  void close() {
    std::function<void(std::optional<std::string>)> c;
    {
      std::lock_guard lock(mu);
      c = std::move(chosen);
    }
    if (c) c(std::nullopt);
  }
};

// The page's file dialog stays open while the window goes on: other calls settle and closures run.
TEST_F(StartRoutine, AnOpenFileDialogLeavesTheWindowFree) {
  openDialog* dialog = nullptr;
  std::thread ui([&] {
    platformPorts ports{instance,
                        hosts,
                        shell,
                        [] {},
                        [](const std::string&) {},
                        [](const std::string&, const std::vector<std::string>&) -> result<> { return {}; },
                        [](int) {},
                        [](std::chrono::milliseconds) {},
                        [](const std::function<bool()>&) { return std::string(); },
                        [](const httpRequest&) -> result<httpResponse> { return fail("offline"); }};
    ports.picker = [&](WebView&) {
      auto d = std::make_unique<openDialog>(j);
      dialog = d.get();
      return d;
    };
    EXPECT_EQ(startRoutine({}, ports), 0);
  });
  ASSERT_TRUE(j.waitFor("Run"));
  fakeWindow* w = hosts.made;
  w->post(R"({"id":1,"method":"tnPickFile","params":["audio"]})");
  ASSERT_TRUE(j.waitFor("choose"));
  w->post(R"({"id":2,"method":"tnLowMode","params":[]})");
  w->Dispatch([this] { j.add("ping"); });
  EXPECT_TRUE(j.waitFor("Eval") && j.waitFor("ping")) << "the window waited for the dialog";
  dialog->close();
  EXPECT_TRUE(j.waitFor("Eval", 2)) << "the pick settles once the dialog closes";
  w->Dispatch([w] { w->Destroy(); });
  ui.join();
}

}  // namespace
}  // namespace talvorn
