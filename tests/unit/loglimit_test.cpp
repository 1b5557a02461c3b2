// The start log's limiter for lines that outside events can repeat.
#include "base/loglimit.h"

#include <gtest/gtest.h>

#include "base/startlog.h"
#include "programdir.h"

namespace talvorn {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
const logLimit::clock::time_point t0{};

TEST(LogLimit, NamesALineAtMostOncePerIntervalWithACount) {
  struct step {
    const char* line;
    logLimit::clock::duration at;
    const char* logged;  // nullptr: only counted
  };
  const step steps[] = {
      {"blocked tn* call from https://a.test", seconds(0), "blocked tn* call from https://a.test"},
      {"blocked tn* call from https://a.test", seconds(1), nullptr},
      {"blocked tn* call from https://b.test", seconds(2), "blocked tn* call from https://b.test"},
      {"blocked tn* call from https://a.test", seconds(59), nullptr},
      {"blocked tn* call from https://a.test", seconds(60),
       "blocked tn* call from https://a.test (2 more since the last line)"},
      // Still coming: the next line waits twice as long.
      {"blocked tn* call from https://a.test", seconds(60 + 119), nullptr},
      {"blocked tn* call from https://a.test", seconds(60 + 120),
       "blocked tn* call from https://a.test (1 more since the last line)"},
      // b paused longer than its interval: logged again at once.
      {"blocked tn* call from https://b.test", minutes(10), "blocked tn* call from https://b.test"},
      {"blocked tn* call from https://b.test", minutes(10) + seconds(30), nullptr},
      {"blocked tn* call from https://b.test", minutes(11),
       "blocked tn* call from https://b.test (1 more since the last line)"},
  };
  logLimit limit;
  for (const step& s : steps) {
    auto line = limit.note("blocked call", s.line, t0 + s.at);
    EXPECT_EQ(line.value_or("(none)"), s.logged ? s.logged : "(none)") << s.line << " at " << s.at.count();
  }
}

TEST(LogLimit, OneKindSharesTenLinesAndOneMoreEachMinute) {
  logLimit limit;
  auto logged = [&](const char* kind, const std::string& prefix, logLimit::clock::time_point at) {
    int lines = 0;
    for (int i = 0; i < 1000; ++i) lines += limit.note(kind, prefix + std::to_string(i), at).has_value();
    return lines;
  };
  EXPECT_EQ(logged("blocked call", "https://h", t0), 10);
  EXPECT_EQ(logged("blocked call", "https://n", t0 + minutes(2)), 2);
  // Another kind has an allowance of its own: a flood of one hides nobody else's first line.
  EXPECT_EQ(logged("notification", "not shown: ", t0 + minutes(2)), 10);
}

TEST(LogLimit, TheRunsLinesAreBoundedAndEachOnOneLine) {
  logLimit limit;
  // A day of every kind varying its text every five seconds: the run's budget, plus each kind's first line.
  int lines = 0;
  std::size_t longest = 0;
  for (int s = 0; s < 24 * 3600; s += 5)
    for (const char* kind : {"a", "b", "c"})
      if (auto l = limit.note(kind, std::to_string(s) + std::string(1000, 'x'), t0 + seconds(s))) {
        ++lines;
        longest = std::max(longest, l->size());
      }
  EXPECT_EQ(lines, logLimit::runLines + 3);
  EXPECT_LE(longest, logLimit::lineBytes);
  EXPECT_EQ(limit.note("d", "a new kind still gets its first line", t0 + hours(24)).value_or(""),
            "a new kind still gets its first line");

  // A line break from outside cannot make an entry of its own.
  EXPECT_EQ(limit.note("e", "failed: x\n2025-01-01 00:00:00 start 9.9 args=\r", t0).value_or(""),
            "failed: x 2025-01-01 00:00:00 start 9.9 args= ");
  // Cut at a character, never inside one.
  const std::string cut = limit.note("f", std::string(logLimit::lineBytes - 1, 'y') + "\xD8\xB6", t0).value();
  EXPECT_EQ(cut, std::string(logLimit::lineBytes - 1, 'y'));
}

// Through the run's limiter into the start log: a flood leaves a few lines, and the run's start line
// stays in the log.
TEST(LogLimit, AFloodKeepsTheStartLine) {
  ownProgramDir dir("talvorn-loglimit");
  startLog("start 0.0 args=");
  for (int i = 0; i < 100000; ++i)
    startLogLimited("flood test", "notification not shown: " + std::to_string(i));
  const auto lines = dir.logMessages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "start 0.0 args=");
  EXPECT_EQ(lines.size(), 11u);
}

}  // namespace
}  // namespace talvorn
