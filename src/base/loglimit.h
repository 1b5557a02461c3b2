#pragma once
// Start-log lines that something outside the program can repeat at will: a page calling in a loop, a
// desktop service that keeps failing, a server that keeps refusing. Written freely, they would fill the
// log until its size limit deletes it, and with it the run's start line and the report of a later crash.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace talvorn {

// Lines are grouped by kind (what happened, named by the code that logs it); within a kind, a line of
// the same text is a repeat. A line's first appearance is logged; a repeat at most once per interval,
// which starts at a minute and doubles while repeats keep coming, up to an hour. All lines of one kind
// together get ten lines plus one per minute, so a kind that varies its text (a page wandering over
// hosts) is bounded too; and the run as a whole gets `runLines` lines beyond each kind's first. A line
// tells how many repeats went unlogged before it. Lines are cut to `lineBytes` (the count comes after)
// and kept on one line.
class logLimit {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr std::size_t lineBytes = 300;
  static constexpr int runLines = 200;

  // The message to log for `line` of `kind` at `now`, or nothing when it is only counted.
  std::optional<std::string> note(const std::string& kind, const std::string& line, clock::time_point now);

 private:
  struct repeat {
    clock::time_point next;
    clock::duration interval;
    std::uint64_t unlogged = 0;
  };
  struct family {
    std::map<std::string, repeat> lines;
    int allowance = 0;  // lines left now
    clock::time_point refilled;
    bool logged = false;  // its first line went out
  };
  bool takeLine(family& f, clock::time_point now);

  std::mutex mu_;
  std::map<std::string, family> kinds_;
  int runLeft_ = runLines;
};

// The run's one limiter, shared by every such line.
logLimit& runLogLimit();
// Hands `line` to `log` as often as the run's limiter lets lines of `kind` through.
void logLimited(const std::function<void(const std::string&)>& log, const std::string& kind,
                const std::string& line);
// logLimited into the start log.
void startLogLimited(const std::string& kind, const std::string& line);

}  // namespace talvorn
