// A stand-in for the capture tool. The first argument picks what it does:
//   echo ARGS...  writes the arguments it received (UTF-8, each ended by a NUL byte) to stdout, exits
//   fail          writes a long error text to stderr and exits with 1
//   hang          writes nothing and never exits
//   stream        writes an endless byte stream to stdout
//   pidhang       writes its process id and a newline to stdout, then hangs
//   spawn         starts itself in "pidhang" mode through the capture process port, passes the
//                 child's line on to stdout and hangs
// Started with the capture tool's command line (the first argument begins with "-") it behaves by its
// encoder: "libx264" streams, every other encoder fails; TALVORN_FAKE_FFMPEG_MODE set to "fail" or
// "hang" makes every encoder do that. Then it also appends its arguments, one line per run and
// separated by tabs, to the file named by TALVORN_FAKE_FFMPEG_LOG when that is set.
#include <windows.h>

#include <shellapi.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/utf16_win32.h"
#include "capture/screen/process_win.h"
#include "fakeffmpeg.h"

namespace {

using namespace talvorn;

std::vector<std::string> arguments() {
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> args;
  for (int i = 1; i < n; ++i) args.push_back(narrow(w[i]));
  LocalFree(w);
  return args;
}

bool writeAll(HANDLE h, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    DWORD wrote = 0;
    if (!WriteFile(h, s.data() + done, static_cast<DWORD>(s.size() - done), &wrote, nullptr)) return false;
    done += wrote;
  }
  return true;
}

[[noreturn]] void hang() {
  for (;;) Sleep(INFINITE);
}

[[noreturn]] void stream() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  std::string chunk(16 * 1024, '\0');
  for (std::size_t n = 0;; n += chunk.size()) {
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = fakeffmpeg::streamByte(n + i);
    if (!writeAll(out, chunk)) ExitProcess(3);
  }
}

int fail() {
  writeAll(GetStdHandle(STD_ERROR_HANDLE), fakeffmpeg::failText);
  return 1;
}

[[noreturn]] void spawn() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  auto child = startHiddenProcess(narrow(self), {"pidhang"});
  if (!child) ExitProcess(4);
  std::string line;
  char c;
  while ((*child)->readOut(&c, 1) == 1 && c != '\n') line += c;
  writeAll(GetStdHandle(STD_OUTPUT_HANDLE), line + "\n");
  // Never returns, so the child is not ended by us: only the job can end it when this process ends.
  hang();
}

int asCaptureTool(const std::vector<std::string>& args) {
  if (const char* log = std::getenv("TALVORN_FAKE_FFMPEG_LOG")) {
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : "\t") + a;
    std::ofstream(log, std::ios::app) << line << "\n";
  }
  if (const char* mode = std::getenv("TALVORN_FAKE_FFMPEG_MODE")) {
    if (std::string(mode) == "hang") hang();
    return fail();
  }
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-c:v") {
      if (args[i + 1] == "libx264") stream();
      break;
    }
  return fail();
}

}  // namespace

int main() {
  const auto args = arguments();
  if (args.empty()) return 2;
  const std::string& mode = args[0];
  if (mode[0] == '-') return asCaptureTool(args);
  if (mode == "echo") {
    std::string out;
    for (std::size_t i = 1; i < args.size(); ++i) out += args[i] + '\0';
    return writeAll(GetStdHandle(STD_OUTPUT_HANDLE), out) ? 0 : 3;
  }
  if (mode == "fail") return fail();
  if (mode == "hang") hang();
  if (mode == "stream") stream();
  if (mode == "pidhang") {
    writeAll(GetStdHandle(STD_OUTPUT_HANDLE), std::to_string(GetCurrentProcessId()) + "\n");
    hang();
  }
  if (mode == "spawn") spawn();
  return 2;
}
