// The elevated-foreground watch over a scripted foreground, and the elevated copy's parameters.
#include <gtest/gtest.h>

#include <map>

#include "input/elevation.h"

namespace talvorn {
namespace {

class fakeForeground final : public ForegroundProcesses {
 public:
  std::uint32_t pid = 0;
  std::map<std::uint32_t, procInfo> procs;
  std::uint32_t foregroundProcess() override { return pid; }
  procInfo procElevated(std::uint32_t p) override { return procs.count(p) ? procs[p] : procInfo{}; }
};

TEST(ElevationWatch, ReportsEachElevatedProgramOnceWhilePushToTalkIsBound) {
  fakeForeground fg;
  elevationWatch watch(fg, 7);
  fg.procs = {{7, {true, "talvorn.exe"}},      {10, {true, "Setup.exe"}},   {11, {true, "Taskmgr.exe"}},
              {12, {true, "MMC.exe"}},         {13, {true, "regedit.exe"}}, {14, {true, "consent.exe"}},
              {15, {true, "TALVORN-old.exe"}}, {16, {false, "game.exe"}},   {17, {true, ""}},
              {18, {true, "a\"b.exe"}}};
  const std::pair<std::uint32_t, std::optional<std::string>> rows[] = {
      {0, std::nullopt},   // no foreground window
      {7, std::nullopt},   // the program itself
      {11, std::nullopt},  // tools elevated on purpose, and the program's own names, never
      {12, std::nullopt},
      {13, std::nullopt},
      {14, std::nullopt},
      {15, std::nullopt},
      {16, std::nullopt},  // not elevated
      {17, std::nullopt},  // no name
      {10, R"(window.__tnElevatedFg&&window.__tnElevatedFg("Setup.exe"))"},
      {10, std::nullopt},  // once per run
      {18, R"(window.__tnElevatedFg&&window.__tnElevatedFg("a\"b.exe"))"},
  };
  EXPECT_EQ(watch.tick(false), std::nullopt);
  fg.pid = 10;
  EXPECT_EQ(watch.tick(false), std::nullopt) << "no push-to-talk binding: nothing to warn about";
  for (const auto& [pid, want] : rows) {
    fg.pid = pid;
    EXPECT_EQ(watch.tick(true), want) << pid;
  }
  fg.procs[19] = {true, "SETUP.EXE"};  // names compare without letter case
  fg.pid = 19;
  EXPECT_EQ(watch.tick(true), std::nullopt);
}

TEST(ElevationWatch, RelaunchParameters) {
  using args = std::vector<std::string>;
  const std::pair<args, std::string> rows[] = {
      {{}, "--restart 99"},
      {{"--tray", "--restart", "4242"}, "--restart 99 --tray"},
      {{"--restart", "--tray"}, "--restart 99"},  // the argument after --restart goes with it
      {{"--tray", "talvorn://join/x", "--clearcache", "--tray"}, "--restart 99 --tray --tray"},
      {{"--restart"}, "--restart 99"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(relaunchParameters(in, 99), want);
}

}  // namespace
}  // namespace talvorn
