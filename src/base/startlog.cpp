#include "base/startlog.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/fspath.h"
#include "base/os.h"
#include "base/paths.h"
#include "base/text.h"

namespace talvorn {

namespace {
std::mutex logMu;  // size test, deletion and append of one entry are one step

bool beginsWith(std::string_view s, std::string_view head) {
  return s.substr(0, head.size()) == head;
}

// The text as one line of the log, cut at the message limit; see startLog.
std::string oneLine(std::string_view text) {
  const std::string_view kept = cutUTF8(text, logMessageLimit);
  std::string out;
  out.reserve(kept.size());
  char hex[12];
  for (size_t i = 0; i < kept.size();) {
    auto [cp, len] = nextCodePoint(kept, i);
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7f || (cp == 0xfffd && len == 1)) {
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(kept[i]));
      out += hex;
    } else if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029) {
      std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(cp));
      out += hex;
    } else {
      out.append(kept, i, len);
    }
    i += len;
  }
  if (kept.size() < text.size()) out += " [cut: " + std::to_string(text.size()) + " bytes]";
  return out;
}

void append(const std::string& entry, std::uint64_t renewAbove = startLogLimit) {
  std::lock_guard lock(logMu);
  // A folder that is not the user's alone (another user's, or a link) gets no log at all.
  if (!ensurePrivateDir(exeDataDir())) return;
  (void)appendFile(startLogPath(), entry, renewAbove);
}

// What follows the time stamp of an entry's line; nothing for a line that does not begin with one
// (the crash entry's stack trace).
std::optional<std::string_view> messageOf(const std::string& line) {
  static constexpr std::string_view shape = "0000-00-00 00:00:00 ";
  if (line.size() < shape.size()) return std::nullopt;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == '0' ? !digit : line[i] != shape[i]) return std::nullopt;
  }
  return std::string_view(line).substr(shape.size());
}

bool isLinkOrAddress(const std::string& a) {
  const std::string head = toLower(a.substr(0, 8));
  return beginsWith(head, "talvorn:") || beginsWith(head, "http");
}

}  // namespace

std::string startLogPath() {
  return u8str(u8path(exeDataDir()) / "start.log");
}

std::string formatStamp(const std::tm& t) {
  char buf[80];  // room for any int the fields could hold
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

void startLog(const std::string& message) {
  append(formatStamp(localNow()) + " " + oneLine(message) + "\n");
}

void startLogRunStart(const std::string& message) {
  append(formatStamp(localNow()) + " " + oneLine(message) + "\n", startLogLimit / 2);
}

void startLogPanic(const std::string& error, const std::vector<std::string>& trace) {
  std::string entry = formatStamp(localNow()) + " PANIC: " + oneLine(error) + "\n";
  for (const auto& line : trace) entry += oneLine(line) + "\n";
  append(entry);
}

std::string logLink(const std::string& url) {
  std::string s = url.substr(0, url.find_first_of("?#"));
  // The user name (and password) of an authority: between "//" and an "@" before the path.
  if (auto slashes = s.find("//"); slashes != std::string::npos && slashes == s.find(':') + 1) {
    const size_t host = slashes + 2;
    const size_t path = s.find('/', host);
    if (auto at = s.rfind('@', path == std::string::npos ? std::string::npos : path - 1);
        at != std::string::npos && at >= host)
      s.erase(host, at + 1 - host);
  }
  return s;
}

std::vector<std::string> logArgs(const std::vector<std::string>& args) {
  std::vector<std::string> shown;
  for (const auto& a : args) shown.push_back(isLinkOrAddress(a) ? logLink(a) : a);
  return shown;
}

std::string crashReport(const std::string& content) {
  std::string text = content;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> lines;
  for (size_t pos = 0;;) {
    size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  auto is = [&](size_t i, std::string_view message) {
    auto m = messageOf(lines[i]);
    return m && *m == message;
  };
  auto begins = [&](size_t i, std::string_view head) {
    auto m = messageOf(lines[i]);
    return m && beginsWith(*m, head);
  };
  constexpr std::string_view secondStartEnd = "another instance is running -> exit";
  // A second start that found the program running leaves its start line and its end line among the
  // running instance's lines. Such runs are set aside and the run before them is judged, so a later
  // crash of the running instance is still seen.
  std::vector<bool> skipped(lines.size(), false);
  size_t start = lines.size();
  for (size_t next = lines.size(), i = lines.size(); i-- > 0;) {
    if (!begins(i, "start ")) continue;
    size_t end = i + 1;
    while (end < next && !is(end, secondStartEnd)) ++end;
    if (end == next) {
      start = i;
      break;
    }
    skipped[i] = skipped[end] = true;
    next = i;
  }
  if (start == lines.size()) return "";

  bool panic = false, running = false;
  size_t last = start;
  for (size_t i = start; i < lines.size(); ++i) {
    if (skipped[i]) continue;
    panic = panic || begins(i, "PANIC: ");
    running = running || is(i, "window ready, running");
    last = i;
  }
  if (!panic) {
    if (!running) return "";
    const std::string_view cleanEnds[] = {"exit", "restart", "relaunched elevated -> exit",
                                          "windows shutdown -> exit", secondStartEnd};
    for (std::string_view end : cleanEnds)
      if (is(last, end)) return "";
  }
  size_t from = lines.size() - start > 60 ? lines.size() - 60 : start;
  std::string report;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) report += '\n';
    report += lines[i];
  }
  return report;
}

std::string prevCrash() {
  if (!ensurePrivateDir(exeDataDir())) return "";
  auto tail = readFileTail(startLogPath(), crashLogTail);
  return tail ? crashReport(*tail) : "";
}

}  // namespace talvorn
