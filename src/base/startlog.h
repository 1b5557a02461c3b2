#pragma once
// The start log: `start.log` in `TALVORN-data` beside the executable, one time-stamped line per entry.
#include <cstddef>
#include <ctime>
#include <string>

namespace talvorn {

inline constexpr long long startLogLimit = 204800;
// How much of the log's end the crash detection reads: more than a log under the limit can hold, so
// every run the log still has is seen, and a planted giant file costs no more than that.
inline constexpr std::size_t crashLogTail = 256 * 1024;

// Appends one entry from any thread; never reports a failure.
void startLog(const std::string& message);
// The crash report of the last run in the log, or "".
std::string prevCrash();

std::string startLogPath();
// "YYYY-MM-DD HH:MM:SS".
std::string formatStamp(const std::tm& t);
// The crash report for a log's content; see prevCrash.
std::string crashReport(const std::string& content);

}  // namespace talvorn
