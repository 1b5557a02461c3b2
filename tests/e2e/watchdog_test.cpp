// The load watchdog with the real program: the health check before loading, the unreachable page
// and its buttons, the automatic safe mode and the not-loaded page, in English and Persian.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "harness.h"
#include "logtime.h"

namespace talvorn::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// An origin on loopback whose port refuses connections: bound once for a free number, then closed.
std::string refusingOrigin() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

class Watchdog : public AppTest {
 protected:
  void TearDown() override {
    AppTest::TearDown();
    if (HasFailure()) std::cerr << "---- start.log of the quick build ----\n" << quick.log() << "\n";
  }

  // Presses keys in a window until `done` holds. The pages' buttons are reached with Tab from the
  // page itself, which a click on its empty top left corner focuses. A page is handed over before it
  // has loaded, and keys pressed until then go to the page before it, so an unanswered press is
  // repeated; each attempt clicks first, so it starts from the same place.
  void pressUntil(const std::string& window, const std::vector<std::string>& keys,
                  const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      ASSERT_TRUE(desktop.x({"/usr/bin/xdotool", "windowactivate", "--sync", window, "mousemove", "--window",
                             window, "20", "20", "click", "1"}));
      std::vector<std::string> argv{"/usr/bin/xdotool", "key", "--clearmodifiers"};
      argv.insert(argv.end(), keys.begin(), keys.end());
      ASSERT_TRUE(desktop.x(argv));
      if (done()) return;
    }
    ADD_FAILURE() << "the page did not answer the keys";
  }
  void pressUntil(pid_t pid, const std::vector<std::string>& keys, const std::function<bool()>& done) {
    auto w = desktop.window(pid, 10s);
    ASSERT_TRUE(w);
    pressUntil(*w, keys, done);
  }

  // Within 5 s, long after a press that worked, the start log has `n` lines equal to `line`.
  static std::function<bool()> logged(const ProgramDir& p, const std::string& line, int n = 1) {
    return [&p, line, n] {
      for (auto end = Clock::now() + 5s; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
        auto lines = p.logLines();
        if (std::count(lines.begin(), lines.end(), line) >= n) return true;
      }
      return false;
    };
  }

  // Waits until a local page's main button is painted in the window. Used in safe mode, where a
  // drawn page shows in a picture of the screen under this X server at once.
  bool painted(const std::string& window) {
    const std::string picture = (scratch.path() / "window.png").string();
    for (auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(200ms)) {
      if (!desktop.x({"/usr/bin/import", "-window", window, picture})) continue;
      // Pixels of the middle of the main button's gradient.
      auto n = desktop.x({"/usr/bin/convert", picture, "-fuzz", "5%", "-fill", "black", "+opaque", "#9e54fe",
                          "-fill", "white", "-opaque", "#9e54fe", "-format", "%[fx:mean*w*h]", "info:"});
      if (n && std::atof(n->c_str()) > 100) return true;
    }
    return false;
  }
  TempDir scratch;

  // The program's visible main window; "" when none is mapped within 10 s (a restarted run maps its
  // window a moment after its page was decided).
  std::string mainWindow() {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(100ms))
      if (auto w = desktop.x({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^TALVORN$"});
          w && !w->empty())
        return w->substr(0, w->find('\n'));
    return "";
  }

  // A picture of a local page under build/ for a person to look at; the program runs without the GPU.
  void keepPicture(const std::string& name) {
    const std::string w = mainWindow();
    ASSERT_FALSE(w.empty());
    EXPECT_TRUE(painted(w));
    fs::path dir = fs::path(artifactsDir()) / "local-pages";
    fs::create_directories(dir);
    EXPECT_TRUE(desktop.screenshot(dir / (name + ".png")));
  }

  void writeSettings(ProgramDir& p, const json& s) {
    fs::create_directories(p.dataDir());
    std::ofstream(p.dataDir() / "desktop.json") << s.dump();
  }

  // The program whose wait for the ready report is 2 s.
  ProgramDir quick{helperPath("talvorn_quickwatch")};
};

TEST_F(Watchdog, RefusedServerGetsTheUnreachablePageAtOnceAndTryAgainChecksAgain) {
  writeSettings(program, {{"noGpu", true}});  // for the picture
  Process& app = startPlain({refusingOrigin()});
  ASSERT_TRUE(program.waitLog("unreachable page shown (en)", 30s));
  // At once when the port refuses, by the program's own clock; a refusal taken for a stall would wait
  // out the check's 7 s.
  const auto shown = logSeconds(program.log(), "window ready, running", 1, "unreachable page shown (en)", 1);
  ASSERT_TRUE(shown) << program.log();
  EXPECT_LE(*shown, 3) << "seconds from the window's start to the unreachable page";
  keepPicture("unreachable-en");

  pressUntil(app.pid(), {"Tab", "Return"}, logged(program, "unreachable page shown (en)", 2));  // "Try again"
  EXPECT_EQ(count(program.log(), "health check failed"), 2);
  EXPECT_TRUE(app.running());
}

TEST_F(Watchdog, StalledHealthCheckGivesUpAfterSevenSeconds) {
  DevService stalled({"--hang"});
  startPlain({stalled.origin()});
  ASSERT_TRUE(program.waitLog("window ready, running", 30s));
  ASSERT_TRUE(program.waitLog("unreachable page shown", 20s));
  // 7 s by the program's own clock: not at once, and not the transport's 15 s connect limit or its
  // 30 s default.
  const auto waited = logSeconds(program.log(), "window ready, running", 1, "unreachable page shown", 1);
  ASSERT_TRUE(waited) << program.log();
  EXPECT_GE(*waited, 5);
  EXPECT_LE(*waited, 11) << "7 s and the time to show the page";
}

// The health check is cancelled when the program ends: closing does not wait out its 7 s.
TEST_F(Watchdog, ClosingDuringTheHealthCheckEndsAtOnce) {
  DevService stalled({"--hang"});
  program.writeSettings({{"closeToTray", false}});
  Process& app = startPlain({stalled.origin()});
  ASSERT_TRUE(program.waitLog("window ready, running", 30s));
  auto w = desktop.window(app.pid(), 10s);
  ASSERT_TRUE(w);
  ASSERT_TRUE(
      desktop.x({"/usr/bin/xdotool", "windowactivate", "--sync", *w, "key", "--clearmodifiers", "alt+F4"}));
  auto asked = Clock::now();
  EXPECT_EQ(app.wait(10s), 0);
  EXPECT_LT(Clock::now() - asked, 5s) << "waited for the health check";
  EXPECT_EQ(program.logLines().back(), "exit");
  EXPECT_EQ(count(program.log(), "unreachable page shown"), 0);
}

TEST_F(Watchdog, OnlyAFinalTwoHundredFromTheHealthAddressCounts) {
  struct Case {
    std::vector<std::string> args;
    bool reachable;
  };
  const Case cases[] = {
      {{"--redirect"}, true}, {{"--health-status", "204"}, false}, {{"--health-status", "503"}, false}};
  for (const Case& c : cases) {
    DevService svc(c.args);
    ProgramDir dir;
    auto app = dir.start(desktop, {svc.origin()});
    if (c.reachable) {
      EXPECT_FALSE(svc.waitReport("ready", 30s).is_null()) << c.args.back();
    } else {
      EXPECT_TRUE(dir.waitLog("unreachable page shown", 30s)) << c.args.back();
    }
    EXPECT_EQ(count(dir.log(), "unreachable page shown"), c.reachable ? 0 : 1) << c.args.back();
  }
}

// The other mode restarts with it saved; the mode in force only tries again. "Direct" is pressed in
// both runs: keys that go partly to the page before, while it loads, press "Try again" or nothing,
// which the test tells apart from a restart.
TEST_F(Watchdog, OtherNetworkModeRestartsWithItSavedAndTheCurrentOneRetries) {
  DevService down({"--health-status", "503"});
  std::ofstream(program.dir() / "server.txt") << down.origin();  // the restart keeps the server
  Process& app = startPlain();
  ASSERT_TRUE(program.waitLog("unreachable page shown", 30s));
  pressUntil(app.pid(), {"Tab", "Tab", "Return"}, logged(program, "restart"));  // "Direct"
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(app.wait(10s), 0);
  EXPECT_EQ(program.settings().value("net", ""), "direct");
  ASSERT_TRUE(program.waitLog("start 2.6.42 args=--restart " + std::to_string(app.pid()), 10s));
  ASSERT_TRUE(program.waitLog("net: direct", 10s));
  int shown = count(program.log(), "unreachable page shown");
  ASSERT_TRUE(program.waitLog("unreachable page shown", 30s, shown + 1)) << "the new run checks again";

  const std::string w = mainWindow();
  ASSERT_FALSE(w.empty());
  pressUntil(w, {"Tab", "Tab", "Return"},
             logged(program, "unreachable page shown (en)", shown + 2));  // "Direct", now in force
  ASSERT_FALSE(HasFailure());
  auto lines = program.logLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "restart"), 1);
}

// A page that never reports ready: two misses switch safe mode on and restart; in safe mode two
// more misses show the not-loaded page, whose button turns safe mode off again.
TEST_F(Watchdog, NeverReadyPageRestartsOnceIntoSafeModeThenOffersTheChoices) {
  DevService silent({"--no-ready"});
  std::ofstream(quick.dir() / "server.txt") << silent.origin();
  runs.push_back(quick.start(desktop));
  Process& first = *runs.back();
  ASSERT_TRUE(quick.waitLog("safe mode switched on", 30s));
  ASSERT_TRUE(quick.waitLog("restart", 10s));
  EXPECT_EQ(first.wait(10s), 0);
  json saved = quick.settings();
  EXPECT_EQ(saved.value("noGpu", false), true) << saved;
  EXPECT_EQ(saved.value("autoSafe", false), true) << saved;

  ASSERT_TRUE(quick.waitLog("not-loaded page shown (en, safe mode on)", 60s));
  EXPECT_EQ(count(quick.log(), "safe mode switched on"), 1) << "one automatic restart only";
  EXPECT_EQ(count(quick.log(), "page not ready after"), 4);
  keepPicture("notloaded-en");

  // The restarted process is the only one of the group still running; its window has the page.
  const std::string window = mainWindow();
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(painted(window));
  pressUntil(window, {"Tab", "Tab", "Return"}, logged(quick, "restart", 2));  // "Turn safe mode off"
  ASSERT_FALSE(HasFailure());
  saved = quick.settings();
  EXPECT_EQ(saved.value("noGpu", true), false) << "safe mode off: the GPU again";
  EXPECT_TRUE(quick.waitLog("start 2.6.42 args=--restart", 10s, 2));
}

// The real 25 s: the first miss is counted no earlier.
TEST_F(Watchdog, RealWaitForTheReadyReportIsTwentyFiveSeconds) {
  DevService silent({"--no-ready"});
  startPlain({silent.origin()});
  ASSERT_FALSE(silent.waitReport("ready", 30s).is_null());
  ASSERT_TRUE(program.waitLog("page not ready after 25 s (1 in a row)", 40s));
  // From the program's own stamps: the wait starts after "window ready", so the miss is at least 25 s
  // (24 in whole-second stamps) later, however slow the machine was to load the page.
  const auto waited = logSeconds(program.log(), "window ready, running", 1, "page not ready after 25 s", 1);
  ASSERT_TRUE(waited);
  EXPECT_GE(*waited, 24);
  EXPECT_EQ(silent.waitReport("ready", 30s, 1).is_null(), false) << "one automatic new attempt";
}

TEST_F(Watchdog, PersianSettingShowsThePersianPages) {
  writeSettings(program, {{"lang", "fa"}, {"noGpu", true}});
  startPlain({refusingOrigin()});
  ASSERT_TRUE(program.waitLog("unreachable page shown (fa)", 30s));
  keepPicture("unreachable-fa");
  runs.back()->kill();

  DevService silent({"--no-ready"});
  writeSettings(quick, {{"lang", "fa"}, {"noGpu", true}});
  runs.push_back(quick.start(desktop, {silent.origin()}));
  ASSERT_TRUE(quick.waitLog("not-loaded page shown (fa, safe mode on)", 60s));
  EXPECT_EQ(count(quick.log(), "restart"), 0);
  keepPicture("notloaded-fa");
}

}  // namespace
}  // namespace talvorn::e2e
