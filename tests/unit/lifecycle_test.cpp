#include "app/lifecycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include "base/fspath.h"
#include "base/os.h"
#include "base/uithread.h"
#include "programdir.h"
#include "webhost/webview.h"

namespace talvorn {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A host window whose queued closures run when the test drains them, on the test's thread.
class heldWindow final : public webviewBase {
 public:
  void Run() override {}
  void Eval(const std::string&) override {}
  void Init(const std::string&) override {}
  void Navigate(const std::string&) override {}
  void SetHtml(const std::string&) override {}
  void SetSize(int, int, Hint) override {}
  WindowHandle Window() override { return 1; }
  void Show() override {}
  void Hide() override {}
  void Destroy() override { destroyedOn.push_back(std::this_thread::get_id()); }
  void runQueued() { drain(); }

  std::vector<std::thread::id> destroyedOn;

 protected:
  void wake() override {}
};

// Each case with a program folder of its own, for the start log.
class Lifecycle : public ::testing::Test {
 protected:
  std::vector<std::string> logMessages() { return own.logMessages(); }

  ownProgramDir own{"talvorn-lifecycle"};
  const fs::path& dir = own.path();
};

TEST_F(Lifecycle, QuitDestroysTheWindowOnTheUIThreadFromAnyThread) {
  markUIThread();
  const auto ui = std::this_thread::get_id();
  for (bool fromWorker : {false, true}) {
    SCOPED_TRACE(fromWorker ? "from a worker" : "on the UI thread");
    heldWindow w;
    lifecycle life("/opt/talvorn/talvorn", 7, nullptr, nullptr);
    life.setHost(&w);
    if (fromWorker)
      std::thread([&] { life.quit(); }).join();
    else
      life.quit();
    EXPECT_TRUE(life.quitting());
    w.runQueued();
    EXPECT_THAT(w.destroyedOn, ElementsAre(ui));
  }
}

TEST_F(Lifecycle, RestartEndsTheProcessOnlyWhenTheNewOneStarted) {
  struct row {
    const char* name;
    std::string exe;
    std::optional<std::string> spawnError;  // what starting the new process reports
    std::vector<std::string> log;
    bool ends;
  };
  const row rows[] = {
      {"started", "/opt/talvorn/talvorn", std::nullopt, {"restart"}, true},
      {"the new process cannot start",
       "/opt/talvorn/talvorn",
       "cannot start /opt/talvorn/talvorn: Permission denied",
       {"restart", "restart failed: cannot start /opt/talvorn/talvorn: Permission denied"},
       false},
      {"the program's path is unknown",
       "",
       std::nullopt,
       {"restart", "restart failed: the program's path is unknown"},
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(dir / "TALVORN-data");
    std::vector<std::string> spawned;
    std::vector<int> exits;
    lifecycle life(
        r.exe, 4242,
        [&](const std::string& exe, const std::vector<std::string>& args) -> result<> {
          spawned.push_back(exe);
          spawned.insert(spawned.end(), args.begin(), args.end());
          if (r.spawnError) return fail(*r.spawnError);
          return {};
        },
        [&](int status) { exits.push_back(status); });

    auto restarted = life.restartSelf({"--clearcache"});

    EXPECT_EQ(restarted.ok(), r.ends);
    EXPECT_THAT(logMessages(), ElementsAreArray(r.log));
    if (r.exe.empty())
      EXPECT_TRUE(spawned.empty()) << "nothing to start";
    else
      EXPECT_THAT(spawned, ElementsAre(r.exe, "--restart", "4242", "--clearcache"));
    if (r.ends)
      EXPECT_THAT(exits, ElementsAre(0));
    else
      EXPECT_TRUE(exits.empty()) << "the user must not be left with nothing";
  }
}

}  // namespace
}  // namespace talvorn
