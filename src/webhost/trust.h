#pragma once
// Which pages may call the bridge.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace talvorn {

// Whether the page at `address` may call the bridge, given the server origin of the run. Logs
// "blocked tn* call from " with scheme and host for a refused page outside the service's domain, as
// often as blockedCallLog allows.
bool trustedPage(const std::string& address, const std::string& server);

// Keeps a page that calls in a loop from flooding the start log (whose size limit would then delete
// the run's start line, and with it the report of a later crash). A host's first refused call is
// logged; after that a host gets at most one line per interval, which starts at a minute and doubles
// while calls keep coming, up to an hour; and all hosts together get at most ten lines plus one per
// minute. A line tells how many calls from its host went unlogged before it.
class blockedCallLog {
 public:
  using clock = std::chrono::steady_clock;
  // The start-log message for a refused call from `origin` ("scheme://host") at `now`, or nothing
  // when the call is only counted.
  std::optional<std::string> note(const std::string& origin, clock::time_point now);

 private:
  struct host {
    clock::time_point next;
    clock::duration interval;
    std::uint64_t unlogged = 0;
  };
  bool takeLine(clock::time_point now);

  std::mutex mu_;
  std::map<std::string, host> hosts_;
  int lines_ = -1;  // lines left in the shared allowance; -1 before the first call
  clock::time_point refilled_;
};

}  // namespace talvorn
