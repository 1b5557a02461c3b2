#pragma once
// End-to-end harness: a private X display with a window manager and a session bus, the devservice,
// and the program started from a temporary program folder. Everything runs on loopback inside the
// test process's own world (tests/support/world.h), and everything is stopped when its object goes away, also
// when a test fails. A test in short:
//
//   TEST_F(AppTest, LowModeStartsOff) {
//     Process& app = startApp();                                 // talvorn http://127.0.0.1:PORT
//     ASSERT_FALSE(service.waitReport("ready", 30s).is_null());  // the console page is loaded
//     EXPECT_EQ(service.call("tnLowMode")["value"], false);       // a bound function, called by the page
//     EXPECT_TRUE(program.waitLog("window ready, running", 5s));
//     EXPECT_TRUE(app.running());
//   }
//
// Pages of a test's own go in a folder served with DevService({"--root", dir}); its index.html is
// then the page at "/", and pages report with POST /__test/report (a JSON object with a "kind").
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "world.h"

namespace talvorn::e2e {

using json = nlohmann::json;
using std::chrono::milliseconds;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Paths of the built programs, given by CMake.
std::string programPath();                        // talvorn
std::string devservicePath();                     // devservice
std::string helperPath(const std::string& name);  // test-only programs built beside the tests
std::string artifactsDir();                       // screenshots and logs of failed tests

// A temporary folder, removed with its contents when the object goes away.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "talvorn-e2e");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the executable's path
  std::vector<std::string> env;   // KEY=VALUE entries set over the test's own environment
  std::string cwd;
  std::string output;  // file for stdout and stderr; empty: inherit the test's
  int pipeFd = -1;     // when set, this fd in the child is the write end of pipe()
};

// Options for a plain command: its output to `output` (or the test's own), `pipeFd` as the pipe's end.
SpawnOptions spawnOptions(std::vector<std::string> argv, const fs::path& output = {}, int pipeFd = -1,
                          std::vector<std::string> env = {});

// A child process in its own process group. Destroying it kills the whole group.
class Process {
 public:
  explicit Process(const SpawnOptions& o);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits up to `limit` for the end; the exit code, or 128 + signal number when a signal ended it.
  std::optional<int> wait(milliseconds limit);
  // Sends `sig` to the process alone (not its group).
  void signal(int sig);
  // SIGKILL to the whole group, then reaps the process.
  void kill();
  // Read end of the pipe asked for with SpawnOptions::pipeFd; -1 when none.
  int pipe() const { return pipe_; }
  // One line from the pipe within `limit`.
  std::optional<std::string> readLine(milliseconds limit);

 private:
  pid_t pid_ = -1;
  int pipe_ = -1;
  std::optional<int> status_;
};

// The window manager's frame around a client area.
struct frameExtents {
  int left = 0, right = 0, top = 0, bottom = 0;
};
struct rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const rect&) const = default;
};

// Xvfb on a free display number, openbox and a D-Bus session bus.
class Desktop {
 public:
  explicit Desktop(const std::string& geometry = "1600x1000x24");
  ~Desktop();
  std::string display() const { return display_; }
  // DISPLAY and DBUS_SESSION_BUS_ADDRESS for programs on this desktop.
  std::vector<std::string> env() const;
  bool screenshot(const fs::path& png) const;
  // Runs a short X tool (xdotool, xprop …) on this display; its stdout, or nothing when it failed.
  std::optional<std::string> x(const std::vector<std::string>& argv, milliseconds limit = 10s) const;
  // The top-level window titled `title` of process `pid` (hex or decimal id as xdotool gives it).
  std::optional<std::string> window(pid_t pid, milliseconds limit,
                                    const std::string& title = "TALVORN") const;
  // Whether the window manager shows `window` minimised.
  bool minimised(const std::string& window) const;
  // The frame from _NET_FRAME_EXTENTS; the client area's place and size on the screen; both together.
  std::optional<frameExtents> extents(const std::string& window) const;
  std::optional<rect> client(const std::string& window) const;
  std::optional<rect> outer(const std::string& window) const;
  // Whether _NET_WM_STATE of `window` holds `state` (for example "_NET_WM_STATE_FULLSCREEN").
  bool hasState(const std::string& window, const std::string& state) const;

 private:
  TempDir dir_{"talvorn-desktop"};
  std::unique_ptr<testworld::xServer> xvfb_;
  std::unique_ptr<Process> bus_, wm_;
  std::string display_, busAddress_;
};

// The stand-in server. Extra arguments select faults (--health-status, --slow-ms, --redirect, --hang,
// --no-ready),
// a folder of pages (--root) or HTTPS (--cert/--key).
class DevService {
 public:
  explicit DevService(const std::vector<std::string>& args = {});
  ~DevService();
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (https with --cert).
  std::string origin() const { return origin_; }

  // The first report at or after index `from` whose "kind" is `kind`; null when none came in time.
  json waitReport(const std::string& kind, milliseconds limit, size_t from = 0);
  // Every report so far, in arrival order; each carries its index as "seq". Throws when the test
  // channel does not answer: an empty list would let an earlier report pass for a later one.
  json reports();
  // Requests outside the test channel, in arrival order: {"method", "path", "query"}. Throws likewise.
  json requests();
  // Has the console page call a bound function (or evaluate a script) and returns its result report:
  // {"ok": true, "value": …} or {"ok": false, "error": …}; null when no result came in time. The
  // command goes to the page that reported ready last: wait for that page's ready report first.
  json call(const std::string& fn, const json& args = json::array(), milliseconds limit = 30s);
  json eval(const std::string& js, milliseconds limit = 30s);

 private:
  json command(json c, milliseconds limit);
  std::optional<std::string> get(const std::string& path, milliseconds limit);

  TempDir dir_{"talvorn-devservice"};
  std::unique_ptr<Process> proc_;
  int port_ = 0;
  std::string origin_;
  int nextCommand_ = 1;
};

// A program folder with its own copy of the executable, so TALVORN-data, start.log and the fallback
// settings folder ($XDG_CONFIG_HOME/TALVORN) are private to the test. Runs of one folder follow each
// other like starts of one installation.
class ProgramDir {
 public:
  // `program`: the executable copied into the folder (a test build of the program, for example).
  explicit ProgramDir(const std::string& program = programPath());
  const fs::path& dir() const { return dir_; }
  fs::path exe() const { return dir_ / "talvorn"; }
  fs::path dataDir() const { return dir_ / "TALVORN-data"; }
  fs::path logPath() const { return dataDir() / "start.log"; }
  // Where settings go when the program folder cannot be written.
  fs::path fallbackDir() const { return home_ / "config" / "TALVORN"; }
  fs::path home() const { return home_; }

  // The environment of the folder's runs on `desktop`: the desktop's, and a home of the folder's own.
  std::vector<std::string> env(const Desktop& desktop) const;
  // Starts the program with `args` on `desktop`; stdout and stderr go to output-N.txt in the folder.
  std::unique_ptr<Process> start(const Desktop& desktop, const std::vector<std::string>& args = {},
                                 const std::vector<std::string>& env = {});
  // The settings file as JSON (an empty object when missing or not an object), and writing it.
  json settings() const;
  void writeSettings(const json& s) const;
  std::string log() const;                    // start.log, empty when missing
  std::vector<std::string> logLines() const;  // its lines without time stamps
  // Waits until start.log holds `needle` `count` times.
  bool waitLog(const std::string& needle, milliseconds limit, int count = 1) const;
  // The output of the last run started (stdout and stderr).
  std::string output() const;

 private:
  TempDir tmp_{"talvorn-program"};
  fs::path dir_, home_;
  int runs_ = 0;
};

// Counts occurrences of `needle` in `text`.
int count(const std::string& text, const std::string& needle);
// The whole file; empty when it cannot be read.
std::string readFile(const fs::path& p);
// The ids of the processes whose parent is `pid`.
std::vector<pid_t> childrenOf(pid_t pid);

// The usual fixture: desktop, devservice and a program folder. On failure it saves a screenshot and
// the start log under artifactsDir() and prints the log.
class AppTest : public ::testing::Test {
 protected:
  void TearDown() override;
  // Starts the program against the devservice (its origin is the last argument). The fixture keeps the
  // process until after TearDown, so a failure's screenshot still shows its window.
  Process& startApp(std::vector<std::string> args = {}, const std::vector<std::string>& env = {});
  // The same without the devservice's origin.
  Process& startPlain(const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {});

  Desktop desktop;
  DevService service;
  ProgramDir program;
  std::vector<std::unique_ptr<Process>> runs;
};

}  // namespace talvorn::e2e
