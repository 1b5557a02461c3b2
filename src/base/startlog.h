#pragma once
// The start log: `start.log` in `TALVORN-data` beside the executable, one time-stamped line per entry.
#include <ctime>
#include <string>

namespace talvorn {

inline constexpr long long startLogLimit = 204800;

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
