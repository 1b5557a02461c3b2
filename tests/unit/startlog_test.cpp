#include "base/startlog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace talvorn {
namespace {

std::string lines(std::initializer_list<const char*> l) {
  std::string s;
  for (const char* x : l) s += std::string(x) + "\n";
  return s;
}

TEST(CrashDetection, Cases) {
  const std::string start = "2025-03-07 09:05:03 start 2.6.42 args=";
  const std::string ready = "2025-03-07 09:05:04 window ready, running";
  const std::string other = "2025-03-07 09:05:05 another instance is running -> exit";
  const std::string panic = "2025-03-07 09:05:06 PANIC: boom";
  const std::string exit = "2025-03-07 09:05:07 exit";
  const std::string blocked = "2025-03-07 09:05:05 blocked tn* call from https://evil.test";
  struct Case {
    const char* name;
    std::string log;
    std::string report;
  };
  const Case cases[] = {
      {"no log", "", ""},
      {"no start line", lines({"2025-03-07 09:05:03 exit"}), ""},
      {"clean exit", start + "\n" + ready + "\n2025-03-07 09:06:00 exit\n", ""},
      {"restart", start + "\n" + ready + "\n2025-03-07 09:06:00 restart\n", ""},
      {"second instance", start + "\n2025-03-07 09:05:03 another instance is running -> exit\n", ""},
      {"stopped before ready", start + "\n2025-03-07 09:05:03 cfg loaded, data=/x\n", ""},
      {"killed after ready", start + "\n" + ready + "\n", start + "\n" + ready},
      {"panic followed by later lines",
       start + "\n2025-03-07 09:05:04 PANIC: boom\n  #0 0x1\n2025-03-07 09:05:05 exit\n",
       start + "\n2025-03-07 09:05:04 PANIC: boom\n  #0 0x1\n2025-03-07 09:05:05 exit"},
      {"only the last run counts", start + "\n" + ready + "\n" + start + "\n" + ready + "\n2025-03-07 exit\n",
       ""},
      {"trailing line feeds removed", start + "\n" + ready + "\n\n\n", start + "\n" + ready},
      // A second start that finds the program running writes its two lines among the running one's.
      {"killed after a second start", start + "\n" + ready + "\n" + start + "\n" + other + "\n",
       start + "\n" + ready + "\n" + start + "\n" + other},
      {"panic after two second starts",
       start + "\n" + ready + "\n" + start + "\n" + other + "\n" + start + "\n" + other + "\n" + panic + "\n",
       start + "\n" + ready + "\n" + start + "\n" + other + "\n" + start + "\n" + other + "\n" + panic},
      {"a line of the running one between a second start and its end",
       start + "\n" + ready + "\n" + start + "\n" + blocked + "\n" + other + "\n",
       start + "\n" + ready + "\n" + start + "\n" + blocked + "\n" + other},
      {"clean exit after a second start",
       start + "\n" + ready + "\n" + start + "\n" + other + "\n" + exit + "\n", ""},
      {"second start of a run that never got ready", start + "\n" + start + "\n" + other + "\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(crashReport(c.log), c.report) << c.name;
}

TEST(CrashDetection, ReportsTheLastSixtyLinesOfTheRun) {
  std::string log = "2025-03-07 09:05:03 start 2.6.42 args=\n";
  for (int i = 0; i < 100; ++i) log += "line " + std::to_string(i) + " running\n";
  std::string report = crashReport(log);
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 59);
  EXPECT_EQ(report.substr(0, 8), "line 40 ");
  EXPECT_EQ(report.substr(report.size() - 15), "line 99 running");
}

TEST(StartLog, TimeStampFormat) {
  std::tm t{};
  t.tm_year = 125, t.tm_mon = 2, t.tm_mday = 7, t.tm_hour = 9, t.tm_min = 5, t.tm_sec = 3;
  EXPECT_EQ(formatStamp(t), "2025-03-07 09:05:03");
}

TEST(StartLog, FileOverTheLimitIsRenewedAtTheNextEntry) {
  namespace fs = std::filesystem;
  fs::path path = startLogPath();
  fs::create_directories(path.parent_path());
  for (auto [size, renewed] : {std::pair{startLogLimit, false}, std::pair{startLogLimit + 1, true}}) {
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << std::string(static_cast<size_t>(size), 'x');
    }
    startLog("next entry");
    std::ifstream in(path, std::ios::binary);
    std::string content(std::istreambuf_iterator<char>(in), {});
    const std::string tail = " next entry\n";
    EXPECT_EQ(content.size(), (renewed ? 0 : size) + 19 + tail.size()) << size;
    EXPECT_EQ(content.substr(content.size() - tail.size()), tail);
  }
  fs::remove(path);
}

}  // namespace
}  // namespace talvorn
