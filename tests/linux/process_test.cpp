// The capture tool's process as the Linux edge starts it: it does not outlive the program.
#include "capture/screen/process_linux.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace talvorn {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The processes whose parent is `pid`, from /proc.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    // "pid (name) state ppid ...": the name may hold anything, the last ')' ends it.
    if (std::stol(line.substr(line.rfind(')') + 4)) == pid) out.push_back(std::stoi(e.path().filename()));
  }
  return out;
}

// A program killed with SIGKILL takes its tool along: nothing of the program is left to end it, so
// the tool must not depend on it (the tool here sleeps a minute).
TEST(CaptureTool, EndsWhenTheProgramIsKilled) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The program: starts the tool, says so and waits.
  const pid_t owner = fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    close(ready[0]);
    auto tool = startChild("/bin/sleep", {"60"});
    const char said = tool ? '1' : '0';
    (void)!write(ready[1], &said, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char said = 0;
  ASSERT_EQ(read(ready[0], &said, 1), 1);
  close(ready[0]);
  const std::vector<pid_t> tools = childrenOf(owner);
  ASSERT_EQ(said, '1');
  ASSERT_EQ(tools.size(), 1u);
  const pid_t tool = tools.front();
  ASSERT_EQ(kill(tool, 0), 0) << "the tool runs";

  ASSERT_EQ(kill(owner, SIGKILL), 0);
  ASSERT_EQ(waitpid(owner, nullptr, 0), owner);
  // This world's first process reaps the orphan once it ends; a tool left running sleeps on.
  for (auto end = std::chrono::steady_clock::now() + 10s; kill(tool, 0) == 0;) {
    if (std::chrono::steady_clock::now() > end) {
      kill(tool, SIGKILL);
      FAIL() << "the tool outlived the program";
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace talvorn
