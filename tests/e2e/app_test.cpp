// The program as a process: single instance, restart, crash detection across runs, a read-only
// program folder, fatal signals and crash-safe settings.
#include <signal.h>
#include <sys/mount.h>

#include <fstream>
#include <random>
#include <thread>

#include "harness.h"

namespace talvorn::e2e {
namespace {

using Clock = std::chrono::steady_clock;

TEST_F(AppTest, StartsAndReachesTheMessageLoop) {
  Process& app = startApp();
  ASSERT_TRUE(program.waitLog("window ready, running", 30s));
  auto lines = program.logLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "start 2.6.42 args=" + service.origin());
  EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace talvorn::e2e
