#pragma once
// The start log: `start.log` in `TALVORN-data` beside the executable, one time-stamped line per entry.
#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

namespace talvorn {

inline constexpr long long startLogLimit = 204800;
// How much of the log's end the crash detection reads: more than a log under the limit can hold, so
// every run the log still has is seen, and a planted giant file costs no more than that.
inline constexpr std::size_t crashLogTail = 256 * 1024;
// The most of one message an entry keeps; what lies beyond is cut off, and the cut is marked.
inline constexpr std::size_t logMessageLimit = 1024;

// Appends one entry from any thread; never reports a failure. Messages carry outside text (arguments,
// links, titles, error texts), so each is written as one line whatever it holds: a line feed becomes
// \n, a carriage return \r, a tab \t, any other control character (C0, DEL, C1) and every byte that is
// not UTF-8 \xNN or \uNNNN, and so do the Unicode line and paragraph separators. No caller can start a
// line of its own. Backslashes stay as they are (paths).
void startLog(const std::string& message);
// The run's first entry. A log more than half full is renewed first: what a run adds after it is
// bounded (the repeatable lines by the limiter), so the run's own start line, which a later crash
// report needs, is never renewed away.
void startLogRunStart(const std::string& message);
// The crash path's entry: "PANIC: " and the error, then the stack trace's lines below it without time
// stamps; each of them one line as in startLog.
void startLogPanic(const std::string& error, const std::vector<std::string>& trace);
// The crash report of the last run in the log, or "".
std::string prevCrash();

// A link or server address as the log shows it: its scheme, host and path, without user name, query
// or fragment (an invitation's secrets travel there).
std::string logLink(const std::string& url);
// The command line as the start line shows it: links of the scheme and addresses through logLink.
std::vector<std::string> logArgs(const std::vector<std::string>& args);

std::string startLogPath();
// "YYYY-MM-DD HH:MM:SS".
std::string formatStamp(const std::tm& t);
// The crash report for a log's content; see prevCrash. Only entries the program wrote count: a line
// is an entry when it begins with a time stamp, and the entries that decide are known by their whole
// message (or, for the start and the crash, by the message's beginning), never by outside text inside
// another entry.
std::string crashReport(const std::string& content);

}  // namespace talvorn
