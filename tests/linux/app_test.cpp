#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/instance_linux.h"
#include "base/autostart.h"
#include "base/os.h"

namespace talvorn {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Autostart, XdgEntryRunsTheQuotedExecutableToTheTray) {
  fs::path home = fs::temp_directory_path() / "talvorn-autostart-test";
  fs::remove_all(home);
  setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  auto autostart = platformAutostart();
  EXPECT_FALSE(autostart->on());
  EXPECT_TRUE(autostart->set(true).ok());
  EXPECT_TRUE(autostart->on());
  std::ifstream in(home / "autostart" / "talvorn.desktop");
  std::string entry(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(entry.find("\nExec=\"" + exePath() + "\" --tray\n"), std::string::npos) << entry;
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_TRUE(autostart->set(false).ok());
  EXPECT_FALSE(autostart->on());
  unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(home);
}

TEST(Instance, SecondInstanceHandsItsLinkToTheFirst) {
  setenv("DISPLAY", ":talvorn-instance-test", 1);  // a lock of its own, apart from any running program
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> got;
  {
    LinuxInstance first;
    ASSERT_TRUE(first.acquire());
    first.serve([&](const std::string& link) {
      std::lock_guard lock(m);
      got.push_back(link);
      cv.notify_all();
    });
    LinuxInstance second;
    EXPECT_FALSE(second.acquire());
    EXPECT_TRUE(second.forward("talvorn://join/AbC"));
    EXPECT_TRUE(second.forward(""));
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return got.size() == 2; }));
    EXPECT_EQ(got, (std::vector<std::string>{"talvorn://join/AbC", ""}));
  }
  // The lock goes with its owner: nothing stale is left behind.
  LinuxInstance next;
  for (int i = 0; i < 50 && !next.acquire(); ++i) std::this_thread::sleep_for(20ms);
  LinuxInstance other;
  EXPECT_FALSE(other.acquire());
  unsetenv("DISPLAY");
}

TEST(Instance, WaitsForTheProcessToEnd) {
  pid_t child = fork();
  if (child == 0) {
    usleep(300000);
    _exit(0);
  }
  LinuxInstance port;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(port.waitForExit(child, 20s));
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 10s);
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(port.waitForExit(child, 20s));  // reaped: no such process any more
}

TEST(Files, AtomicWriteLeavesOnlyTheTarget) {
  fs::path dir = fs::temp_directory_path() / "talvorn-atomic-test";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string path = (dir / "desktop.json").string();
  ASSERT_TRUE(writeFileAtomic(path, "one").ok());
  ASSERT_TRUE(writeFileAtomic(path, "two").ok());
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "two");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1);
  EXPECT_FALSE(writeFileAtomic((dir / "missing" / "x").string(), "y").ok());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace talvorn
