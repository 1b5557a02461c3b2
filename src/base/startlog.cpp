#include "base/startlog.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "base/fspath.h"
#include "base/os.h"
#include "base/paths.h"

namespace talvorn {

namespace {
std::mutex logMu;  // size test, deletion and append of one entry are one step

bool endsWith(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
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
  std::string entry = formatStamp(localNow()) + " " + message + "\n";
  std::lock_guard lock(logMu);
  // A folder that is not the user's alone (another user's, or a link) gets no log at all.
  if (!ensurePrivateDir(exeDataDir())) return;
  (void)appendFile(startLogPath(), entry, startLogLimit);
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
  auto isStart = [&](size_t i) { return lines[i].find(" start ") != std::string::npos; };
  // A second start that found the program running leaves its start line and its end line among the
  // running instance's lines. Such runs are set aside and the run before them is judged, so a later
  // crash of the running instance is still seen.
  std::vector<bool> skipped(lines.size(), false);
  size_t start = lines.size();
  for (size_t next = lines.size(), i = lines.size(); i-- > 0;) {
    if (!isStart(i)) continue;
    size_t end = i + 1;
    while (end < next && lines[end].find("another instance is running -> exit") == std::string::npos) ++end;
    if (end == next) {
      start = i;
      break;
    }
    skipped[i] = skipped[end] = true;
    next = i;
  }
  if (start == lines.size()) return "";

  bool panic = false, running = false;
  const std::string* last = nullptr;
  for (size_t i = start; i < lines.size(); ++i) {
    if (skipped[i]) continue;
    panic = panic || lines[i].find("PANIC") != std::string::npos;
    running = running || lines[i].find("running") != std::string::npos;
    last = &lines[i];
  }
  if (!panic) {
    if (!running) return "";
    if (endsWith(*last, " exit") || endsWith(*last, " restart") || endsWith(*last, "-> exit")) return "";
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
