// The host window on its own (a probe program) and as the program shows it.
#include <fstream>

#include "harness.h"

namespace talvorn::e2e {
namespace {

// The probe on `desktop`, with the lines it has printed.
class Probe {
 public:
  Probe(const Desktop& desktop, const std::vector<std::string>& args) {
    std::vector<std::string> argv{helperPath("webhost_probe")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = desktop.env();
    for (const char* sub : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"})
      env.push_back(std::string(sub) + "=" + dir_.path().string());
    SpawnOptions o = spawnOptions(argv, dir_.path() / "output.txt", 1, env);
    o.cwd = dir_.path().string();
    proc_ = std::make_unique<Process>(o);
  }
  pid_t pid() const { return proc_->pid(); }
  // The first line not yet taken that begins with `prefix`; lines of the page and of the window
  // may come in either order.
  std::optional<std::string> await(const std::string& prefix, milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      taken_.resize(seen.size());
      for (size_t i = 0; i < seen.size(); ++i)
        if (!taken_[i] && seen[i].rfind(prefix, 0) == 0) {
          taken_[i] = true;
          return seen[i];
        }
      auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto line = proc_->readLine(left);
      if (!line) return std::nullopt;
      seen.push_back(*line);
    }
  }
  std::vector<std::string> seen;

 private:
  TempDir dir_{"talvorn-probe"};
  std::unique_ptr<Process> proc_;
  std::vector<bool> taken_;
};

TEST(HostWindow, HtmlPageHasTheBridgeBeforeItsScriptsAndQueuedWorkWaitsForTheLoop) {
  Desktop desktop;
  Probe probe(desktop, {});
  auto first = probe.await("page invoke=", 30s);
  ASSERT_TRUE(first) << "the page did not report";
  EXPECT_EQ(*first, "page invoke=function webview=function bound=function");
  EXPECT_TRUE(probe.await("page echo tnReport", 10s))
      << "the page's own message comes back as a message event";
  auto run = std::find(probe.seen.begin(), probe.seen.end(), "run");
  auto queued = std::find(probe.seen.begin(), probe.seen.end(), "queued before run");
  ASSERT_NE(queued, probe.seen.end());
  EXPECT_LT(run, queued) << "a closure queued before the loop runs once the loop does";
}

TEST(HostWindow, MinimisingHidesTheBrowserUnlessKeptVisible) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept visible" : "not kept visible");
    Desktop desktop;
    Probe probe(desktop, keep ? std::vector<std::string>{"--keep-visible"} : std::vector<std::string>{});
    ASSERT_TRUE(probe.await("page invoke=", 30s));
    auto w = desktop.window(probe.pid(), 10s, "probe");
    ASSERT_TRUE(w);
    ASSERT_TRUE(desktop.x({"/usr/bin/xdotool", "windowminimize", "--sync", *w}));
    auto down = probe.await("iconified=1", 10s);
    ASSERT_TRUE(down);
    EXPECT_EQ(*down, keep ? "iconified=1 browser-visible=1" : "iconified=1 browser-visible=0");
    // What the page sees: hidden while minimised, unless kept visible.
    if (keep)
      EXPECT_FALSE(probe.await("page visibility", 1500ms));
    else
      EXPECT_TRUE(probe.await("page visibility hidden", 10s));
    ASSERT_TRUE(desktop.x({"/usr/bin/xdotool", "windowactivate", "--sync", *w}));
    auto up = probe.await("iconified=0", 10s);
    ASSERT_TRUE(up);
    EXPECT_EQ(*up, "iconified=0 browser-visible=1");
  }
}

// The microphone (a mock device) goes to a page at the server origin without a prompt.
TEST(HostWindow, PermissionsOnlyForTrustedPages) {
  TempDir pages{"talvorn-pages"};
  std::ofstream(pages.path() / "index.html") << R"(<!DOCTYPE html><script>
navigator.mediaDevices.getUserMedia({audio: true}).then(function () { return "granted"; },
                                                         function (e) { return e.name; })
  .then(function (r) {
    fetch("/__test/report", {method: "POST", headers: {"Content-Type": "text/plain"},
                             body: JSON.stringify({kind: "microphone", result: r})});
  });
</script>)";
  Desktop desktop;
  DevService service({"--root", pages.path().string()});
  Probe probe(desktop, {"--load", service.origin() + "/", "--server", service.origin()});
  json r = service.waitReport("microphone", 30s);
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r["result"], "granted");
  // A page of any other origin never becomes the window's document to ask: the system's browser
  // gets its address instead.
  const std::size_t from = service.reports().size();
  Probe elsewhere(desktop, {"--load", service.origin() + "/", "--server", "http://127.0.0.1:1"});
  EXPECT_EQ(elsewhere.await("outside ", 30s), "outside " + service.origin() + "/");
  EXPECT_TRUE(service.waitReport("microphone", 1ms, from).is_null());
}

class ProgramWindow : public AppTest {};

// Size, place and minimum size, which include the window manager's frame: window_test.cpp.
TEST_F(ProgramWindow, TitleAndIcon) {
  Process& app = startApp();
  ASSERT_TRUE(program.waitLog("window ready, running", 30s));
  auto w = desktop.window(app.pid(), 10s);
  ASSERT_TRUE(w) << "no window titled TALVORN";
  // Eight bytes: xprop then prints the size of the first icon (and no picture).
  auto icon = desktop.x({"/usr/bin/xprop", "-id", *w, "-len", "8", "_NET_WM_ICON"});
  ASSERT_TRUE(icon);
  EXPECT_NE(icon->find("Icon (256 x 256)"), std::string::npos) << *icon;
}

// The signing keys come from a server that accepts and never answers: while the request waits on a
// worker, another call from the page settles and closures from another thread run at once.
TEST(HostWindow, ABridgeCallWaitingOnTheNetworkLeavesTheWindowFree) {
  Desktop desktop;
  Probe probe(desktop, {"--silent-keys"});
  ASSERT_TRUE(probe.await("keys request waiting", 30s)) << "the keys were not asked for";
  // A UI thread blocked on the request would hold both for the keys' whole 10 s; a loaded machine
  // takes far less than 2 s (the bridge's speed is measured by bench_bridge).
  auto dispatch = probe.await("dispatch worst ", 15s);
  ASSERT_TRUE(dispatch);
  EXPECT_LT(std::stol(dispatch->substr(15)), 2000000) << *dispatch;
  auto settled = probe.await("page settled in ", 15s);
  ASSERT_TRUE(settled);
  EXPECT_LT(std::stol(settled->substr(16)), 2000) << *settled;
  EXPECT_FALSE(probe.await("page keys", 0ms)) << "the keys' call is still waiting";
}

}  // namespace
}  // namespace talvorn::e2e
