#include "base/loglimit.h"

#include <algorithm>

#include "base/startlog.h"
#include "base/text.h"

namespace talvorn {

namespace {
using std::chrono::hours;
using std::chrono::minutes;

constexpr int burstLines = 10;
// A kind that wanders over many texts cannot grow its table, nor can kinds grow without end.
constexpr std::size_t trackedLines = 256;
constexpr std::size_t trackedKinds = 64;

// At most lineBytes, whole characters, and one line for whichever log takes it. Control characters
// become blanks rather than the start log's escapes, which would make the line up to four times longer
// than the run's allowance counts on.
std::string oneLine(const std::string& line) {
  std::string s(cutUTF8(line, logLimit::lineBytes));
  std::replace_if(
      s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, ' ');
  return s;
}
}  // namespace

bool logLimit::takeLine(family& f, clock::time_point now) {
  auto gained = (now - f.refilled) / minutes(1);
  if (gained > 0) {
    f.allowance = static_cast<int>(std::min<decltype(gained)>(burstLines, f.allowance + gained));
    f.refilled += gained * minutes(1);
  }
  if (f.allowance == 0 || (f.logged && runLeft_ == 0)) return false;
  --f.allowance;
  if (f.logged) --runLeft_;
  f.logged = true;
  return true;
}

std::optional<std::string> logLimit::note(const std::string& kind, const std::string& line,
                                          clock::time_point now) {
  const std::string text = oneLine(line);
  std::lock_guard lock(mu_);
  auto k = kinds_.find(kind);
  if (k == kinds_.end()) {
    if (kinds_.size() >= trackedKinds) return std::nullopt;
    k = kinds_.emplace(kind, family{{}, burstLines, now, false}).first;
  }
  family& f = k->second;
  auto it = f.lines.find(text);
  if (it == f.lines.end()) {
    // Lines past their interval go first; a count they still held is lost with them.
    if (f.lines.size() >= trackedLines)
      std::erase_if(f.lines, [now](const auto& l) { return l.second.next <= now; });
    if (f.lines.size() >= trackedLines) return std::nullopt;
    it = f.lines.emplace(text, repeat{now, minutes(1), 0}).first;
  }
  repeat& r = it->second;
  if (now < r.next || !takeLine(f, now)) {
    ++r.unlogged;
    return std::nullopt;
  }
  std::string out = text;
  if (r.unlogged > 0) out += " (" + std::to_string(r.unlogged) + " more since the last line)";
  // A line that keeps coming is logged less and less often; one that paused starts over.
  r.interval = r.unlogged > 0 ? std::min<clock::duration>(r.interval * 2, hours(1)) : minutes(1);
  r.next = now + r.interval;
  r.unlogged = 0;
  return out;
}

logLimit& runLogLimit() {
  static logLimit limit;
  return limit;
}

void logLimited(const std::function<void(const std::string&)>& log, const std::string& kind,
                const std::string& line) {
  if (auto out = runLogLimit().note(kind, line, logLimit::clock::now())) log(*out);
}

void startLogLimited(const std::string& kind, const std::string& line) {
  logLimited(startLog, kind, line);
}

}  // namespace talvorn
