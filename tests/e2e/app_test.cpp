// The program as a process: single instance, restart, crash detection across runs, a read-only
// program folder, fatal signals and crash-safe settings.
#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <thread>
#include <utility>

#include "harness.h"
#include "logtime.h"

namespace talvorn::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// True once `pid` holds a pidfd: the restart waits for its predecessor on one, and only there.
bool waitsOnAPidfd(pid_t pid, milliseconds limit) {
  for (auto deadline = Clock::now() + limit; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
      if (fs::read_symlink(e.path(), ec) == "anon_inode:[pidfd]") return true;
  }
  return false;
}

class Lifecycle : public AppTest {
 protected:
  // The crash report that the page of the run started after `reportsBefore` reports gets from the
  // program; it is handed out once only, so a second call must give the empty text.
  std::string pageCrashReport(size_t reportsBefore) {
    json ready = service.waitReport("ready", 30s, reportsBefore);
    EXPECT_FALSE(ready.is_null()) << "the page did not report ready";
    json first = service.call("tnLastCrash");
    json second = service.call("tnLastCrash");
    EXPECT_TRUE(first.value("ok", false)) << first;
    EXPECT_EQ(second.value("value", json()), "") << "the report is handed out only once";
    return first.value("value", json()).is_string() ? first["value"].get<std::string>() : "<no text>";
  }

  // Kills `app` (the browser's helper processes too), starts the program again and returns the
  // crash report its page gets.
  std::string killAndReadReportAtNextStart(Process& app) {
    app.signal(SIGKILL);
    EXPECT_EQ(app.wait(5s), 128 + SIGKILL);
    app.kill();
    size_t before = service.reports().size();
    startApp();
    if (!program.waitLog("window ready, running", 30s, 2)) return "<the next start did not get ready>";
    return pageCrashReport(before);
  }

  // The crash path after a fatal error: a "PANIC: " entry naming `error` with the stack trace below
  // it, the crash box shown by a child process while the crashed process waits, and status 0 once
  // the box is closed.
  void expectPanicBoxAndZeroExit(Process& app, const std::string& error) {
    ASSERT_TRUE(program.waitLog("PANIC: ", 10s)) << "no PANIC entry";
    std::optional<std::string> box;
    for (auto deadline = Clock::now() + 15s; !box && Clock::now() < deadline;) {
      for (pid_t kid : childrenOf(app.pid()))
        if ((box = desktop.window(kid, 500ms))) break;
    }
    ASSERT_TRUE(box) << "no crash box";
    EXPECT_TRUE(app.running()) << "the process waits for the box";
    desktop.x({"/usr/bin/xdotool", "windowactivate", "--sync", *box, "key", "Return"});
    EXPECT_EQ(app.wait(10s), 0);

    std::string log = program.log();
    auto panic = log.find(" PANIC: ");
    ASSERT_NE(panic, std::string::npos);
    auto lineEnd = log.find('\n', panic);
    EXPECT_NE(log.substr(panic, lineEnd - panic).find(error), std::string::npos) << log;
    EXPECT_NE(log.find("  #0 ", lineEnd), std::string::npos) << "stack trace\n" << log;
  }

  // Closes the program's window the way a user does, through the window manager. Ends the program
  // when the settings say closing is not hiding to the tray.
  void closeWindow(pid_t pid) {
    auto w = desktop.window(pid, 10s);
    ASSERT_TRUE(w);
    ASSERT_TRUE(
        desktop.x({"/usr/bin/xdotool", "windowactivate", "--sync", *w, "key", "--clearmodifiers", "alt+F4"}));
  }
};

TEST_F(Lifecycle, NormalRunLogsItsMilestonesAndEndsCleanly) {
  program.writeSettings({{"closeToTray", false}});
  Process& app = startApp();
  ASSERT_TRUE(program.waitLog("window ready, running", 30s));
  closeWindow(app.pid());
  EXPECT_EQ(app.wait(10s), 0);

  auto lines = program.logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "start 2.6.42 args=" + service.origin());
  EXPECT_EQ(lines.back(), "exit");
  // Milestones in their order; other lines may stand between them.
  std::vector<std::string> milestones{
      "start 2.6.42 args=",    "cfg loaded, data=" + program.dataDir().string(),
      "webview created",       "tray+hooks ok",
      "window ready, running", "exit"};
  auto at = lines.begin();
  for (const auto& m : milestones) {
    at = std::find_if(at, lines.end(), [&](const std::string& l) { return l.rfind(m, 0) == 0; });
    EXPECT_NE(at, lines.end()) << "missing or out of order: " << m;
  }

  size_t before = service.reports().size();
  startApp();
  ASSERT_TRUE(program.waitLog("window ready, running", 30s, 2));
  EXPECT_EQ(pageCrashReport(before), "") << "a clean end is no crash";
}

TEST_F(Lifecycle, SecondStartBringsTheFirstForwardAndEndsAtOnce) {
  Process& first = startApp();
  ASSERT_TRUE(program.waitLog("window ready, running", 30s));
  auto w = desktop.window(first.pid(), 10s);
  ASSERT_TRUE(w);
  desktop.x({"/usr/bin/xdotool", "windowminimize", "--sync", *w});
  ASSERT_TRUE(desktop.minimised(*w));

  Process& second = startApp({"--tray"});
  EXPECT_EQ(second.wait(10s), 0);
  // Timed by its own log from its start line (loading the libraries before it depends on the machine's
  // load): a second process that waited out the hand-off's 5 s answer deadline shows 4 s or more.
  const auto took = logSeconds(program.log(), " start ", 2, "another instance is running -> exit", 1);
  ASSERT_TRUE(took) << program.log();
  EXPECT_LE(*took, 2) << "the second process must end at once";

  auto lines = program.logLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "start 2.6.42 args=--tray " + service.origin());
  EXPECT_EQ(lines.back(), "another instance is running -> exit");
  EXPECT_TRUE(first.running());
  auto deadline = Clock::now() + 5s;
  while (desktop.minimised(*w) && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(desktop.minimised(*w)) << "the first window comes back";
}

TEST_F(Lifecycle, RestartWaitsForThePredecessorToEnd) {
  Process sleeper(spawnOptions({"/bin/sleep", "60"}));
  Process& app = startApp({"--restart", std::to_string(sleeper.pid())});
  ASSERT_TRUE(waitsOnAPidfd(app.pid(), 10s)) << "waits for the predecessor";
  EXPECT_EQ(count(program.log(), "cfg loaded"), 0) << "must not go on while the predecessor lives";

  sleeper.signal(SIGTERM);
  auto ended = Clock::now();
  ASSERT_TRUE(program.waitLog("cfg loaded", 10s));
  EXPECT_GE(Clock::now() - ended, 1400ms) << "the 1.5 s pause after the predecessor's end";
  ASSERT_TRUE(program.waitLog("window ready, running", 30s));
  EXPECT_EQ(count(program.log(), "another instance"), 0);
  EXPECT_TRUE(app.running());
}

TEST_F(Lifecycle, RestartWithClearCachePausesAndClearsOnlyTheCaches) {
  fs::path profile = program.dataDir() / "EBWebView";
  std::vector<fs::path> caches{profile / "Default" / "Cache",
                               profile / "Default" / "Code Cache",
                               profile / "Default" / "GPUCache",
                               profile / "Default" / "Service Worker",
                               profile / "Default" / "CacheStorage",
                               profile / "GrShaderCache",
                               profile / "ShaderCache"};
  fs::path kept = profile / "Default" / "localstorage";
  for (const auto& d : caches) {
    fs::create_directories(d / "sub");
    std::ofstream(d / "sub" / "entry") << "cached";
  }
  fs::create_directories(kept);
  std::ofstream(kept / "entry") << "kept";

  startApp({"--restart", "--clearcache"});
  ASSERT_TRUE(program.waitLog("window ready, running", 30s));
  // Timed by its own log from its start line (the libraries loaded before it take a time of the
  // machine's load): the 1.5 s pause always reaches the next second of the log's clock, while the two
  // lines of a start without it share theirs.
  const auto paused = logSeconds(program.log(), " start ", 1, " cfg loaded", 1);
  ASSERT_TRUE(paused) << program.log();
  EXPECT_GE(*paused, 1) << "no process to wait for, but the 1.5 s pause";
  for (const auto& d : caches) EXPECT_FALSE(fs::exists(d / "sub" / "entry")) << d;
  EXPECT_TRUE(fs::exists(kept / "entry")) << "only caches are cleared";
}

TEST_F(Lifecycle, RestartTakesOverFromTheRunningInstance) {
  Process& old = startApp();
  ASSERT_TRUE(program.waitLog("window ready, running", 30s));
  Process& next = startApp({"--restart", std::to_string(old.pid())});
  ASSERT_TRUE(waitsOnAPidfd(next.pid(), 10s)) << "waits for the running instance";
  old.kill();
  ASSERT_TRUE(program.waitLog("window ready, running", 30s, 2));
  EXPECT_EQ(count(program.log(), "another instance"), 0);
  EXPECT_TRUE(next.running());
}

TEST_F(Lifecycle, KilledRunIsReportedAtTheNextStart) {
  Process& app = startApp();
  ASSERT_TRUE(program.waitLog("window ready, running", 30s));
  std::string report = killAndReadReportAtNextStart(app);
  // The killed run: from its start line to its last line, without the new run's lines.
  EXPECT_EQ(report.rfind(" start 2.6.42 args=", 20), 19u) << report;
  EXPECT_NE(report.find(" window ready, running"), std::string::npos) << report;
  EXPECT_EQ(count(report, " start "), 1) << report;
}

// A second start writes its start line and its end while the first run goes on; the first run's
// later death is still reported, second start included, as the log has it.
TEST_F(Lifecycle, KilledRunIsReportedAlsoAfterASecondStart) {
  Process& app = startApp();
  ASSERT_TRUE(program.waitLog("window ready, running", 30s));
  Process& second = startApp();
  EXPECT_EQ(second.wait(20s), 0);
  ASSERT_TRUE(program.waitLog("another instance is running -> exit", 5s));
  std::string report = killAndReadReportAtNextStart(app);
  EXPECT_EQ(report.rfind(" start 2.6.42 args=", 20), 19u) << report;
  EXPECT_NE(report.find(" window ready, running"), std::string::npos) << report;
  EXPECT_EQ(count(report, " start "), 2) << report;
  EXPECT_NE(report.find(" another instance is running -> exit"), std::string::npos) << report;
}

TEST_F(Lifecycle, FatalSignalWritesPanicShowsTheBoxAndEndsWithZero) {
  Process& app = startApp();
  ASSERT_TRUE(program.waitLog("window ready, running", 30s));
  app.signal(SIGSEGV);
  expectPanicBoxAndZeroExit(app, "SIGSEGV");

  size_t before = service.reports().size();
  startApp();
  ASSERT_TRUE(program.waitLog("window ready, running", 30s, 2));
  std::string report = pageCrashReport(before);
  EXPECT_NE(report.find("PANIC: "), std::string::npos) << report;
}

// Faults raised inside the program's handling of a page message on the UI thread, by the preloaded
// crashhook helper: the page sends the message, the program fails while it handles it.
struct innerFault {
  const char* name;
  const char* js;     // what the page runs
  const char* error;  // in the PANIC line
  const char* said;   // in the program's output, proof that the intended fault happened (never empty)
};

void PrintTo(const innerFault& f, std::ostream* os) {
  *os << f.name;
}

class FaultInside : public Lifecycle, public ::testing::WithParamInterface<innerFault> {};

TEST_P(FaultInside, WritesPanicShowsTheBoxAndEndsWithZero) {
  const innerFault& f = GetParam();
  Process& app = startApp({}, {"LD_PRELOAD=" + helperPath("libcrashhook.so")});
  ASSERT_FALSE(service.waitReport("ready", 30s).is_null()) << "the page did not report ready";
  // The page's first calls start the engine's script library in the program, which installs its
  // own fault handlers; the fault must come after that.
  ASSERT_EQ(service.call("tnLowMode").value("ok", false), true);
  service.eval(f.js, 100ms);
  expectPanicBoxAndZeroExit(app, f.error);
  EXPECT_NE(program.output().find(f.said), std::string::npos) << program.output();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultInside,
    ::testing::Values(
        // glibc aborts while it holds the heap's lock: nothing that takes it may run before the box.
        innerFault{"HeapCorruptionAbort", "window.chrome.webview.postMessage('crashhook:heap')", "SIGABRT",
                   "double free or corruption (!prev)"},
        // The stack is used up: the handler needs a stack of its own.
        innerFault{"StackOverflow", "window.chrome.webview.postMessage('crashhook:stack')", "SIGSEGV",
                   "crashhook: 1000 frames deep"},
        innerFault{"BoundFunctionThrows", "tnOpenExternal('https://127.0.0.1/crashhook-throw')",
                   "crashhook: thrown by a bound function", "crashhook: throwing out of a bound function"}),
    [](const auto& info) { return std::string(info.param.name); });

// Logout, shutdown and a terminal's Ctrl+C end the program as its own quit does.
TEST_F(Lifecycle, EndSignalsQuitInOrder) {
  for (auto [sig, name] :
       {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGHUP, "SIGHUP"}, std::pair{SIGINT, "SIGINT"}}) {
    SCOPED_TRACE(name);
    Process& app = startApp();
    ASSERT_TRUE(program.waitLog("window ready, running", 30s, static_cast<int>(runs.size())));
    app.signal(sig);
    EXPECT_EQ(app.wait(10s), 0);
    auto lines = program.logLines();
    ASSERT_GE(lines.size(), 2u);
    // The tray's own first report may still come in between.
    auto quit = std::find(lines.rbegin(), lines.rend(), std::string(name) + " -> quit");
    EXPECT_NE(quit, lines.rend());
    EXPECT_TRUE(std::find(lines.rbegin(), quit, "window ready, running") == quit)
        << "asked for after the start";
    EXPECT_EQ(lines.back(), "exit");
    app.kill();  // the browser's helper processes too
  }
  size_t before = service.reports().size();
  startApp();
  ASSERT_TRUE(program.waitLog("window ready, running", 30s, static_cast<int>(runs.size())));
  EXPECT_EQ(pageCrashReport(before), "") << "an end asked for is no crash";
}

// Started for the tray ("--tray", as at sign-in, or the StartMin setting): the window exists but is
// not shown, and the page loads all the same.
TEST_F(Lifecycle, StartedHiddenTheWindowStaysUnmappedAndThePageLoads) {
  struct row {
    const char* name;
    std::vector<std::string> args;
    const char* settings;
  };
  for (const row& r : {row{"--tray", {"--tray"}, R"({})"}, row{"StartMin", {}, R"({"startMin": true})"}}) {
    SCOPED_TRACE(r.name);
    fs::create_directories(program.dataDir());
    std::ofstream(program.dataDir() / "desktop.json") << r.settings;
    size_t before = service.reports().size();
    Process& app = startApp(r.args);
    ASSERT_FALSE(service.waitReport("ready", 30s, before).is_null()) << "the page did not report ready";
    auto w = desktop.window(app.pid(), 5s);
    ASSERT_TRUE(w) << "the window is created";
    auto info = desktop.x({"/usr/bin/xwininfo", "-id", *w});
    ASSERT_TRUE(info);
    EXPECT_NE(info->find("Map State: IsUnMapped"), std::string::npos) << *info;
    app.kill();
  }
}

// A program folder that cannot be written, as for an installation in a system folder. Tests run as
// root, which permission bits do not stop, so the folder is mounted read-only (in the test's own
// mount namespace).
class ReadOnlyMount {
 public:
  explicit ReadOnlyMount(const fs::path& dir) : dir_(dir) {
    ok_ = mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
          mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }
  ~ReadOnlyMount() { umount2(dir_.c_str(), MNT_DETACH); }
  bool ok() const { return ok_; }

 private:
  fs::path dir_;
  bool ok_ = false;
};

TEST_F(Lifecycle, ReadOnlyProgramFolderKeepsSettingsInTheFallbackFolderAndWritesNoLog) {
  fs::create_directories(program.fallbackDir());
  std::ofstream(program.fallbackDir() / "desktop.json") << R"({"lowMode": true})";
  ReadOnlyMount ro(program.dir());
  ASSERT_TRUE(ro.ok()) << "cannot mount the program folder read-only";

  size_t before = service.reports().size();
  Process& app = startApp();
  ASSERT_TRUE(desktop.window(app.pid(), 30s)) << "the window must open all the same";
  EXPECT_TRUE(app.running());
  EXPECT_FALSE(fs::exists(program.dataDir())) << "nothing beside the executable, no start.log";
  EXPECT_TRUE(fs::is_directory(program.fallbackDir()));

  ASSERT_FALSE(service.waitReport("ready", 30s, before).is_null()) << "the page did not report ready";
  json low = service.call("tnLowMode");
  EXPECT_EQ(low.value("value", json()), true) << "settings come from the fallback folder: " << low;
  json set = service.call("tnSetLowCfg", {false});
  EXPECT_EQ(set.value("ok", false), true) << set;
  std::ifstream in(program.fallbackDir() / "desktop.json");
  json saved = json::parse(in, nullptr, false);
  // Saved there: the whole record, with "lowMode" left out now that it is false.
  EXPECT_TRUE(saved.is_object() && saved.contains("closeToTray") && !saved.contains("lowMode")) << saved;
  EXPECT_FALSE(fs::exists(program.dataDir()));
}

// Killed at random moments while it saves in a tight loop, the settings file always parses.
TEST(CrashSafety, SettingsFileSurvivesKillsDuringSaves) {
  TempDir dir("talvorn-saveloop");
  fs::path file = dir.path() / "desktop.json";
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delayUs(0, 20000);
  int kills = 0;
  for (int i = 0; i < 100; ++i) {
    Process p(spawnOptions({helperPath("saveloop"), dir.path().string()}, {}, 1));
    ASSERT_EQ(p.readLine(10s), "saving");
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    p.signal(SIGKILL);
    kills += p.wait(5s) == 128 + SIGKILL;

    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    json j = json::parse(text, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << "kill " << i << " left a broken file:\n" << text;
    ASSERT_TRUE(j.is_object() && j.contains("closeToTray") && j.contains("lang")) << text;
  }
  EXPECT_EQ(kills, 100) << "every run must have been killed while saving";
  // Each write clears what the one before it left when killed: one temporary file at most remains.
  int temps = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    std::string name = e.path().filename().string();
    bool temp = name.rfind("desktop.json.tmp-", 0) == 0;
    temps += temp;
    EXPECT_TRUE(name == "desktop.json" || temp) << "stray file " << name;
  }
  EXPECT_LE(temps, 1);
}

}  // namespace
}  // namespace talvorn::e2e
