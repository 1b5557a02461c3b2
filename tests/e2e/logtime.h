#pragma once
// The start log's own time stamps, for timed checks that must not depend on when the test happened to
// look at the log. They have whole seconds: two stamps d seconds apart were written more than d - 1 and
// less than d + 1 seconds apart.
#include <chrono>
#include <ctime>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>

namespace talvorn::e2e {

// The stamp of the line holding the `nth` (from 1) occurrence of `needle` in `log`; nothing when there
// is no such line or it has no stamp.
inline std::optional<std::chrono::sys_seconds> logStamp(const std::string& log, const std::string& needle,
                                                        int nth = 1) {
  std::size_t at = 0;
  for (int seen = 0;; at += needle.size()) {
    at = log.find(needle, at);
    if (at == std::string::npos) return std::nullopt;
    if (++seen == nth) break;
  }
  const std::size_t lineEnd = log.rfind('\n', at);
  const std::size_t line = lineEnd == std::string::npos ? 0 : lineEnd + 1;
  std::tm t{};
  std::istringstream in(log.substr(line, 19));
  in >> std::get_time(&t, "%Y-%m-%d %H:%M:%S");
  if (in.fail()) return std::nullopt;
  // Read as UTC: only differences count, and the log's local time has no gaps within a test.
  return std::chrono::sys_seconds{std::chrono::seconds{timegm(&t)}};
}

// Seconds between the stamps of two lines (see logStamp); nothing when either is missing.
inline std::optional<long long> logSeconds(const std::string& log, const std::string& from, int fromNth,
                                           const std::string& to, int toNth) {
  const auto a = logStamp(log, from, fromNth), b = logStamp(log, to, toNth);
  if (!a || !b) return std::nullopt;
  return (*b - *a).count();
}

}  // namespace talvorn::e2e
