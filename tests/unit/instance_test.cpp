#include "app/instance.h"

#include <gtest/gtest.h>

namespace talvorn {
namespace {

// Records the protocol's calls; the lock becomes free after `busyFor` failed creations.
struct FakePort : InstancePort {
  int busyFor = 0;
  bool pidOpens = true;
  std::vector<std::string> calls;
  bool waitForExit(std::int64_t pid, std::chrono::milliseconds limit) override {
    calls.push_back("wait " + std::to_string(pid) + " " + std::to_string(limit.count()));
    return pidOpens;
  }
  void sleep(std::chrono::milliseconds d) override { calls.push_back("sleep " + std::to_string(d.count())); }
  bool acquire() override {
    calls.push_back("acquire");
    return busyFor-- <= 0;
  }
  bool forward(const std::string& link) override {
    calls.push_back("forward " + link);
    return true;
  }
  void serve(forwardFn) override {}
  void stopServing() override {}
};

TEST(SingleInstance, FirstInstanceTakesTheLock) {
  FakePort p;
  EXPECT_TRUE(singleInstance(parseCommandLine({"--tray"}), p));
  EXPECT_EQ(p.calls, (std::vector<std::string>{"acquire"}));
}

TEST(SingleInstance, SecondInstanceForwardsItsLinkAndEnds) {
  FakePort p;
  p.busyFor = 1000;
  EXPECT_FALSE(singleInstance(parseCommandLine({"talvorn://invite/x"}), p));
  EXPECT_EQ(p.calls, (std::vector<std::string>{"acquire", "forward talvorn://invite/x"}));
}

TEST(SingleInstance, RestartWaitsForThePredecessorThenRetries) {
  FakePort p;
  p.busyFor = 3;
  EXPECT_TRUE(singleInstance(parseCommandLine({"--restart", "77"}), p));
  EXPECT_EQ(p.calls, (std::vector<std::string>{"wait 77 20000", "sleep 1500", "acquire", "sleep 150",
                                               "acquire", "sleep 150", "acquire", "sleep 150", "acquire"}));
}

TEST(SingleInstance, RestartGivesUpAfterHundredRetries) {
  FakePort p;
  p.busyFor = 1000;
  EXPECT_FALSE(singleInstance(parseCommandLine({"--restart"}), p));
  EXPECT_EQ(std::count(p.calls.begin(), p.calls.end(), "acquire"), 101);
  EXPECT_EQ(std::count(p.calls.begin(), p.calls.end(), "sleep 150"), 100);
  EXPECT_EQ(p.calls.back(), "forward ");
}

TEST(SingleInstance, RestartWithoutAValidPidStillPauses) {
  for (const char* second : {"--clearcache", "abc", "0"}) {
    FakePort p;
    EXPECT_TRUE(singleInstance(parseCommandLine({"--restart", second}), p));
    EXPECT_EQ(p.calls, (std::vector<std::string>{"sleep 1500", "acquire"})) << second;
  }
}

}  // namespace
}  // namespace talvorn
