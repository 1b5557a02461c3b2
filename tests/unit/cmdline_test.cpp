/*
 * Checks parseCommandLine and linkArg against a table of argument lists. Each row gives the
 * arguments and every field the parse should yield. A separate test pins the link length limit at
 * its exact boundary. A new rule is one more row.
 */
#include "app/cmdline.h"

#include <gtest/gtest.h>

namespace talvorn {
namespace {

using Args = std::vector<std::string>;

TEST(CommandLine, Rules) {
  struct Case {
    Args args;
    bool tray, restart, hasPid;
    std::optional<std::int64_t> pid;
    int clear;
    std::string link;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {{}, false, false, false, {}, 0, "", {}},
      {{"x", "--tray"}, true, false, false, {}, 0, "", {}},
      {{"--Tray", "-tray", "---tray", "--tray "}, false, false, false, {}, 0, "", {}},
      {{"--restart", "4242"}, false, true, true, 4242, 0, "", {}},
      {{"--restart"}, false, true, false, {}, 0, "", {}},
      {{"--restart", "--clearcache"}, false, true, true, {}, 1, "", {}},
      {{"--restart", "12a"}, false, true, true, {}, 0, "", {}},
      {{"--tray", "--restart", "7"}, true, false, false, {}, 0, "", {}},
      {{"--clearcache", "--clearcache"}, false, false, false, {}, 2, "", {}},
      {{"TALVORN://join/Ab", "talvorn:x"}, false, false, false, {}, 0, "TALVORN://join/Ab", {}},
      // 2048 bytes: one over the length rule
      {{"talvorn:" + std::string(2040, 'a')}, false, false, false, {}, 0, "", {}},
      {{"http", "https://b"}, false, false, false, {}, 0, "", "http"},
      {{"htt", "HTTPS://a", "https://b/"}, false, false, false, {}, 0, "", "https://b/"},
  };
  for (const Case& c : cases) {
    commandLine cl = parseCommandLine(c.args);
    // The printed arguments name the failing row, since all rows share one test.
    std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(cl.tray, c.tray) << name;
    EXPECT_EQ(cl.restart, c.restart) << name;
    EXPECT_EQ(cl.hasPidArg, c.hasPid) << name;
    EXPECT_EQ(cl.restartPid, c.pid) << name;
    EXPECT_EQ(cl.clearCache, c.clear) << name;
    EXPECT_EQ(cl.link, c.link) << name;
    EXPECT_EQ(cl.origin, c.origin) << name;
  }
}

TEST(CommandLine, LinkLengthLimit) {
  // 8 + 2039 = 2047 bytes, the longest link accepted.
  std::string link = "talvorn:" + std::string(2039, 'a');  // 2047 bytes
  EXPECT_EQ(linkArg({link}), link);
  EXPECT_EQ(linkArg({link + "a"}), "");
}

}  // namespace
}  // namespace talvorn
