#include "base/startlog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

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
      {"only the last run counts", start + "\n" + ready + "\n" + start + "\n" + ready + "\n" + exit + "\n",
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
      // Outside text inside an entry (an argument, a link, a host) decides nothing: only the program's
      // own entries, known by their whole message, mark a run's start, readiness, crash or end.
      {"a crash named in the start line's arguments",
       start + "talvorn://x/PANIC: y\n" + ready + "\n" + exit + "\n", ""},
      {"readiness named by outside text",
       start + "\n2025-03-07 09:05:04 blocked tn* call from https://running.test\n", ""},
      {"a killed run whose last line ends like an exit",
       start + "\n" + ready + "\n2025-03-07 09:05:05 blocked tn* call from https://x.test/ exit\n",
       start + "\n" + ready + "\n2025-03-07 09:05:05 blocked tn* call from https://x.test/ exit"},
      {"a killed run with a start named inside a later entry",
       start + "\n" + ready + "\n2025-03-07 09:05:05 net: system proxy http://a start b\n",
       start + "\n" + ready + "\n2025-03-07 09:05:05 net: system proxy http://a start b"},
  };
  for (const Case& c : cases) EXPECT_EQ(crashReport(c.log), c.report) << c.name;
}

TEST(CrashDetection, ReportsTheLastSixtyLinesOfTheRun) {
  std::string log = "2025-03-07 09:05:03 start 2.6.42 args=\n2025-03-07 09:05:04 window ready, running\n";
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

// A run that starts on a nearly full log keeps its start line through what it may add (the limiter
// lets a run repeat lines only within a bounded allowance, well under half the limit).
TEST(StartLog, TheRunsStartLineOutlivesWhatTheRunAdds) {
  namespace fs = std::filesystem;
  fs::path path = startLogPath();
  fs::create_directories(path.parent_path());
  for (long long before : {startLogLimit / 2 - 100, startLogLimit - 10}) {
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << std::string(static_cast<size_t>(before), 'x') << "\n";
    }
    startLogRunStart("start of this run");
    for (int i = 0; i < 300; ++i) startLog(std::string(250, 'y'));
    std::ifstream in(path, std::ios::binary);
    std::string content(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(content.find(" start of this run\n"), std::string::npos) << before;
    EXPECT_EQ(content.find('x') != std::string::npos, before < startLogLimit / 2)
        << "kept when under half full";
  }
  fs::remove(path);
}

std::string logContent() {
  std::ifstream in(std::filesystem::path(startLogPath()), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each entry's message after its time stamp.
std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> out;
  for (size_t pos = 0; pos < log.size();) {
    size_t nl = log.find('\n', pos);
    std::string line = log.substr(pos, nl - pos);
    out.push_back(line.size() >= 20 && line[4] == '-' && line[19] == ' ' ? line.substr(20) : line);
    pos = nl == std::string::npos ? log.size() : nl + 1;
  }
  return out;
}

TEST(StartLog, EveryMessageStaysOnItsOwnLine) {
  std::filesystem::remove(startLogPath());
  struct row {
    std::string message, logged;
  };
  const row rows[] = {
      {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {std::string("nul\0 esc\033 del\177", 14), "nul\\x00 esc\\x1b del\\x7f"},
      {"next line\xc2\x85 separators\xe2\x80\xa8\xe2\x80\xa9", "next line\\u0085 separators\\u2028\\u2029"},
      {"not UTF-8 \xff\xc3", "not UTF-8 \\xff\\xc3"},
      {"C:\\Users\\\xd9\x85 kept", "C:\\Users\\\xd9\x85 kept"},
      {std::string(5000, 'x'), std::string(logMessageLimit, 'x') + " [cut: 5000 bytes]"},
  };
  for (const row& r : rows) startLog(r.message);
  std::vector<std::string> logged = messages(logContent());
  ASSERT_EQ(logged.size(), std::size(rows)) << logContent();
  for (size_t i = 0; i < logged.size(); ++i) EXPECT_EQ(logged[i], rows[i].logged) << i;
  std::filesystem::remove(startLogPath());
}

// A second start's command line lands among the running instance's lines: a forged entry in it, a
// crash among them, must not become the running instance's crash report at the next start.
TEST(StartLog, AForgedEntryInALinkIsNoCrash) {
  std::filesystem::remove(startLogPath());
  const std::string forged = "talvorn://join/x\n2025-03-07 09:05:06 PANIC: forged\n  #0 0x1";
  startLog("start 2.6.42 args=");
  startLog("window ready, running");
  startLog("start 2.6.42 args=" + forged);
  startLog("another instance is running -> exit");
  startLog("blocked tn* call from " + forged);
  startLog("exit");
  EXPECT_EQ(prevCrash(), "") << logContent();

  // The crash path's own entry is still reported, its stack trace below it.
  startLog("start 2.6.42 args=");
  startLog("window ready, running");
  startLogPanic("boom\nexit", {"  #0 0x1 /opt/x", "  #1 0x2 \n2025-03-07 09:05:06 exit"});
  const std::string report = prevCrash();
  EXPECT_EQ(messages(report),
            (std::vector<std::string>{"start 2.6.42 args=", "window ready, running", "PANIC: boom\\nexit",
                                      "  #0 0x1 /opt/x", "  #1 0x2 \\n2025-03-07 09:05:06 exit"}))
      << report;
  std::filesystem::remove(startLogPath());
}

TEST(StartLog, LinksAreLoggedWithoutQueryOrUser) {
  const std::pair<const char*, const char*> links[] = {
      {"talvorn://invite/Ab1?name=\"x\"#top", "talvorn://invite/Ab1"},
      {"TALVORN:join?code=1", "TALVORN:join"},
      {"talvorn://join/a@b#c", "talvorn://join/a@b"},
      {"https://user:secret@server.test:8443/app?k=1", "https://server.test:8443/app"},
      {"https://tok@server.test", "https://server.test"},
  };
  for (auto [link, logged] : links) EXPECT_EQ(logLink(link), logged) << link;
  EXPECT_EQ(logArgs({"--restart", "42", "Talvorn://x?secret", "https://a@b.test/?q", "C:\\dir?x"}),
            (std::vector<std::string>{"--restart", "42", "Talvorn://x", "https://b.test/", "C:\\dir?x"}));
}

}  // namespace
}  // namespace talvorn
