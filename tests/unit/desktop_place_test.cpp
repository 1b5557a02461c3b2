// Placement memory and always-on-top over fake monitors and windows.
#include <gtest/gtest.h>

#include <deque>

#include "base/settings.h"
#include "desktop/placement.h"
#include "desktop/topmost.h"
#include "desktop_fakes.h"

namespace talvorn {
namespace {

class DesktopPlacement : public ::testing::Test {
 protected:
  // cfg is global and watchTick writes WinPos into it, so it is reset on both sides of each test.
  void SetUp() override { cfg = settings{}; }
  void TearDown() override { cfg = settings{}; }

  callLog log;
  fakeWindow window{log};
  fakeMonitors monitors;
  // Messages carry a "log " prefix in the same callLog, so window calls and messages appear in one
  // order.
  placementMemory memory{window, monitors, [this](const std::string& l) { log.push_back("log " + l); }};
  std::vector<std::function<void()>> queued;
  // dispatch only queues work, so the test decides when the dispatched part runs.
  placementMemory::dispatchFn dispatch = [this](std::function<void()> f) { queued.push_back(std::move(f)); };
};

TEST_F(DesktopPlacement, Restore) {
  using r = placementMemory::restored;
  struct row {
    // Width and height are R-L and B-T: 1300-100 by 850-50 gives 1200x800. Under 300 wide, under
    // 200 high and inverted rectangles are ignored. The full int32 span is placed with width
    // 4294967295, so the size is computed wider than int32. A window that only shares an edge with
    // the one monitor waits.
    std::optional<winPos> saved;
    r outcome;
    callLog calls;
  } rows[] = {
      {std::nullopt, r::absent, {}},
      {winPos{100, 50, 1300, 850, false},
       r::placed,
       {"place 100,50,1300,850", "log winpos: restored 100,50 1200x800 max=false"}},
      {winPos{-8, -8, 1000, 700, true},
       r::placed,
       {"place -8,-8,1000,700 max", "log winpos: restored -8,-8 1008x708 max=true"}},
      {winPos{0, 0, 299, 800, false}, r::ignored, {}},
      {winPos{0, 0, 800, 199, false}, r::ignored, {}},
      {winPos{INT32_MAX - 10, 0, INT32_MIN + 10, 800, false}, r::ignored, {}},
      {winPos{INT32_MIN, 0, INT32_MAX, 800, false},
       r::placed,
       {"place -2147483648,0,2147483647,800", "log winpos: restored -2147483648,0 4294967295x800 max=false"}},
      {winPos{1920, 0, 3840, 1080, false},
       r::waiting,
       {"log winpos: saved monitor not found yet, waiting for it"}},
  };
  for (auto& row : rows) {
    log.clear();
    // Each row gets a fresh memory, because one that is already waiting ignores a further restore.
    placementMemory fresh{window, monitors, [this](const std::string& l) { log.push_back("log " + l); }};
    EXPECT_EQ(fresh.restore(row.saved), row.outcome);
    EXPECT_EQ(log, row.calls);
  }
}

TEST_F(DesktopPlacement, LateMonitorMovesTheWindowBackOnceVisible) {
  const winPos saved{2000, 100, 3000, 900, false};
  ASSERT_EQ(memory.restore(saved), placementMemory::restored::waiting);
  // A second restore while waiting starts no second wait.
  EXPECT_EQ(memory.restore(saved), placementMemory::restored::ignored);
  // waitPass returns true while the wait goes on.
  EXPECT_TRUE(memory.waitPass(dispatch));
  monitors.list.push_back({1920, 0, 3840, 1080});
  window.isVisible = false;  // hidden in the tray: wait on
  // The monitor has appeared but the window is hidden, so the wait continues and nothing is
  // dispatched.
  EXPECT_TRUE(memory.waitPass(dispatch));
  EXPECT_TRUE(queued.empty());
  window.isVisible = true;
  // Once the window is visible the wait ends with exactly one dispatched move. The place call
  // happens only when that queued work runs.
  EXPECT_FALSE(memory.waitPass(dispatch));
  EXPECT_FALSE(memory.waiting());
  ASSERT_EQ(queued.size(), 1u);
  queued[0]();
  EXPECT_EQ(log, (callLog{"log winpos: saved monitor not found yet, waiting for it",
                          "place 2000,100,3000,900", "log winpos: monitor appeared, window moved back"}));
}

TEST_F(DesktopPlacement, MonitorThatNeverComesGivesUpAfterTenMinutes) {
  ASSERT_EQ(memory.restore(winPos{-3000, 0, -2000, 800, false}), placementMemory::restored::waiting);
  // passes starts at 1 and grows on each true, so it ends equal to the number of waitPass calls,
  // counting the final false one.
  int passes = 1;
  while (memory.waitPass(dispatch)) ++passes;
  EXPECT_EQ(passes, placementMemory::waitPasses);
  EXPECT_FALSE(memory.waiting());
  // Giving up logs this line and dispatches no move.
  EXPECT_EQ(log.back(), "log winpos: monitor did not appear");
  EXPECT_TRUE(queued.empty());
}

TEST_F(DesktopPlacement, WhatTheWatcherRecords) {
  using shown = windowPlacement::shown;
  const winPos normal{10, 20, 1330, 840, false};
  const winPos maxed{10, 20, 1330, 840, true};
  struct row {
    shown state;
    bool visible, fullscreen, waiting;
    std::optional<winPos> stored, out;
  } rows[] = {
      {shown::normal, true, false, false, std::nullopt, normal},
      {shown::maximised, true, false, false, normal, maxed},
      {shown::normal, true, false, false, normal, std::nullopt},
      {shown::minimised, true, false, false, std::nullopt, std::nullopt},
      {shown::hidden, true, false, false, std::nullopt, std::nullopt},
      {shown::normal, false, false, false, std::nullopt, std::nullopt},
      {shown::normal, true, true, false, std::nullopt, std::nullopt},
      {shown::normal, true, false, true, std::nullopt, std::nullopt},
  };
  for (auto& r : rows) {
    EXPECT_EQ(
        placementToRecord(windowPlacement{normal, r.state}, r.visible, r.fullscreen, r.waiting, r.stored),
        r.out)
        << int(r.state) << r.visible << r.fullscreen << r.waiting;
  }
  EXPECT_EQ(placementToRecord(std::nullopt, true, false, false, std::nullopt), std::nullopt);
}

TEST_F(DesktopPlacement, WatcherSavesOnlyAChange) {
  int saves = 0;
  window.current = windowPlacement{{0, 0, 1320, 820, false}, windowPlacement::shown::maximised};
  // The first tick stores the rectangle with Max set and saves once; the identical second tick
  // does not save.
  memory.watchTick(false, [&] { ++saves; });
  memory.watchTick(false, [&] { ++saves; });
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(cfg.WinPos, (winPos{0, 0, 1320, 820, true}));
  window.current.reset();  // the placement could not be read
  // An unreadable placement does not save.
  memory.watchTick(false, [&] { ++saves; });
  EXPECT_EQ(saves, 1);
}

TEST(DesktopMonitors, Touching) {
  const std::vector<screenRect> two{{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}};
  // Overlap needs positive area. -100..1 reaches one pixel into the first monitor, while 3840 only
  // shares the second monitor's right edge.
  EXPECT_TRUE(touchesMonitor({1900, 0, 2500, 500, false}, two));
  EXPECT_TRUE(touchesMonitor({-100, -100, 1, 1, false}, two));
  EXPECT_FALSE(touchesMonitor({3840, 0, 4800, 800, false}, two));  // shares only an edge
  EXPECT_FALSE(touchesMonitor({0, 1080, 800, 1800, false}, two));
  EXPECT_FALSE(touchesMonitor({0, 0, 800, 800, false}, {}));
}

class DesktopTopmost : public ::testing::Test {
 protected:
  // Own process is 100; the main window is 1.
  void SetUp() override {
    // Window 4 belongs to the own process and has an empty title. Windows 2 and 3 belong to other
    // processes, and only 3 has TALVORN in its title.
    windows.list = {{1, "TALVORN", 100, true, "main"},
                    {2, "Notes - editor", 200, true, "ed"},
                    {3, "TALVORN overlay", 300, true, "ov"},
                    {4, "", 100, false, "hidden"}};
  }
  // set answers through a callback, and its delayed steps land in later via the timer function.
  // Running them in order until an answer arrives completes the asynchronous path within the test.
  bool call(const std::string& title, bool on) {
    std::optional<bool> answer;
    top.set(title, on, [&](bool b) { answer = b; });
    while (!answer && !later.empty()) {
      auto f = std::move(later.front());
      later.pop_front();
      f();
    }
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(false);
  }

  callLog log;
  fakeWindows windows{log};
  std::deque<std::function<void()>> later;
  int waits = 0;
  // Every delay asked for must be 60 ms; waits counts them.
  topmost top{windows, 1, [this](int ms, std::function<void()> f) {
                EXPECT_EQ(ms, 60);
                ++waits;
                later.push_back(std::move(f));
              }};
};

TEST_F(DesktopTopmost, EnumerationChoosesOnlyOwnOrNamedWindows) {
  struct row {
    const char* title;
    bool answer;
    callLog calls;
  } rows[] = {
      {"TALVORN", true, {"above 1 on", "above 3 on"}},
      {"", true, {"above 1 on", "above 3 on"}},
      {"overlay", true, {"above 3 on"}},
      {"Notes", false, {}},  // another program's window without the name
      {"talvorn", false, {}},
  };
  for (auto& r : rows) {
    log.clear();
    EXPECT_EQ(call(r.title, true), r.answer) << r.title;
    EXPECT_EQ(log, r.calls) << r.title;
  }
}

TEST_F(DesktopTopmost, RememberedWindowIsUsedWithoutEnumerating) {
  EXPECT_TRUE(call("overlay", true));
  const int before = windows.enumerations;
  // The repeat and the release both reuse the remembered window 3 without listing windows.
  EXPECT_TRUE(call("overlay", true));
  EXPECT_TRUE(call("overlay", false));
  EXPECT_EQ(windows.enumerations, before);
  // Released through the remembered window: the entry is gone, the next call enumerates.
  EXPECT_TRUE(call("overlay", false));
  EXPECT_EQ(windows.enumerations, before + 1);
  EXPECT_EQ(log, (callLog{"above 3 on", "above 3 on", "above 3 off", "above 3 off"}));
}

TEST_F(DesktopTopmost, AReusedIdIsNotPinned) {
  EXPECT_TRUE(call("overlay", true));
  // The overlay closes; its id comes back on another program's window whose title still matches.
  windows.list[2] = {3, "overlay of a stranger", 300, true, "x"};
  windows.fg = 2;
  log.clear();
  // Window 3 now belongs to another process without the name, and foreground window 2 also fails
  // the rule, so nothing is pinned.
  EXPECT_FALSE(call("overlay", true));
  EXPECT_EQ(log, callLog{});
}

TEST_F(DesktopTopmost, ForegroundFallbackFollowsTheSameRule) {
  struct row {
    std::optional<windowId> fg;
    bool answer;
    callLog calls;
  } rows[] = {
      {std::nullopt, false, {}},
      {1, false, {}},             // the main window
      {2, false, {}},             // another program's window without the name
      {4, true, {"above 4 on"}},  // the program's own window without a title
      {9, false, {}},             // already gone
  };
  for (auto& r : rows) {
    windows.fg = r.fg;
    log.clear();
    waits = 0;
    EXPECT_EQ(call("no such window", true), r.answer);
    EXPECT_EQ(log, r.calls);
    EXPECT_EQ(waits, 2);
  }
}

}  // namespace
}  // namespace talvorn
