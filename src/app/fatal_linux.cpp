#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "app/fatal.h"
#include "app/fatal_linux.h"
#include "app/lifecycle.h"
#include "base/os.h"
#include "base/startlog.h"

extern char** environ;

namespace talvorn {

// ---- Fatal errors -------------------------------------------------------------------------------
// A crash signal is handled with async-signal-safe calls only: everything it needs (paths, the time
// zone offset, the environment entry of the crash box) is prepared when the handler is installed.
// The crash box itself is shown by a fresh instance of the executable, which reads the settings
// language on its own: the crashed process may hold any lock, the heap's included, so it is started
// with vfork and execve (fork would run the C library's fork handlers, which take those locks).
// The handlers run on an alternate stack, so a stack overflow is reported too.

namespace {

char logPath[4096];
char exeFile[4096];
long utcOffset;  // seconds east of UTC when the handler was installed
char entry[16384];
char crashEnv[1024];
char* boxEnv[512];
constexpr const char* crashVar = "TALVORN_CRASH_TEXT=";
constexpr int crashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// The engine's own handlers for the faults it may handle itself, saved when ours went in front.
constexpr int engineSignals[] = {SIGSEGV, SIGBUS};
struct sigaction engineAction[2];
int panicking;  // set once by the first thread that reports a fatal error

struct buf {
  char* p;
  char* end;
  void put(const char* s) {
    while (*s && p < end) *p++ = *s++;
  }
  // A file or symbol name: whatever it holds, it stays within its trace line.
  void name(const char* s) {
    for (; *s && p < end; ++s) *p++ = static_cast<unsigned char>(*s) < 0x20 || *s == 0x7f ? '?' : *s;
  }
  void num(unsigned long v, int width, int base = 10) {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v && n < 24);
    while (n < width && p < end) *p++ = '0', --width;
    while (n > 0 && p < end) *p++ = tmp[--n];
  }
};

// Civil date from days since 1970-01-01 (Howard Hinnant's algorithm): no locks, no allocation.
void stamp(buf& b) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  long long t = ts.tv_sec + utcOffset;
  long long days = t / 86400, secs = t % 86400;
  if (secs < 0) secs += 86400, --days;
  days += 719468;
  long long era = (days >= 0 ? days : days - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(days - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = static_cast<long long>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  b.num(static_cast<unsigned long>(y), 4);
  b.put("-");
  b.num(m, 2);
  b.put("-");
  b.num(d, 2);
  b.put(" ");
  b.num(static_cast<unsigned long>(secs / 3600), 2);
  b.put(":");
  b.num(static_cast<unsigned long>(secs / 60 % 60), 2);
  b.put(":");
  b.num(static_cast<unsigned long>(secs % 60), 2);
}

void traceTo(buf& b, int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  bool first = true;
  for (int i = skip; i < n; ++i) {
    if (!first) b.put("\n");
    first = false;
    b.put("  #");
    b.num(static_cast<unsigned long>(i - skip), 0);
    b.put(" 0x");
    b.num(reinterpret_cast<unsigned long>(frames[i]), 0, 16);
    Dl_info info;
    if (dladdr(frames[i], &info) && info.dli_fname) {
      b.put(" ");
      b.name(info.dli_fname);
      if (info.dli_sname) {
        b.put(" (");
        b.name(info.dli_sname);
        b.put("+0x");
        b.num(static_cast<unsigned long>(static_cast<char*>(frames[i]) - static_cast<char*>(info.dli_saddr)),
              0, 16);
        b.put(")");
      }
    }
  }
}

// Only the first fatal error is reported; another thread failing meanwhile waits for the end.
void claimPanic() {
  if (__atomic_exchange_n(&panicking, 1, __ATOMIC_SEQ_CST))
    for (;;) pause();
}

[[noreturn]] void crashBoxAndExit(const char* error) {
  buf e{crashEnv, crashEnv + sizeof crashEnv - 1};
  e.put(crashVar);
  e.put(error);
  *e.p = 0;
  int n = 0;
  for (char** v = environ; v && *v && n < 510; ++v)
    if (std::strncmp(*v, crashVar, std::strlen(crashVar)) != 0) boxEnv[n++] = *v;
  boxEnv[n++] = crashEnv;
  boxEnv[n] = nullptr;
  static const char* argv[] = {exeFile, nullptr};
  static sigset_t none;
  sigemptyset(&none);
  pid_t pid = vfork();
  if (pid == 0) {
    // The box starts with no signal blocked, whatever the handler blocked.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(exeFile, const_cast<char* const*>(argv), boxEnv);
    _exit(127);
  }
  if (pid > 0) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  _exit(0);
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV: segmentation violation";
    case SIGBUS:
      return "SIGBUS: bus error";
    case SIGFPE:
      return "SIGFPE: arithmetic exception";
    case SIGILL:
      return "SIGILL: illegal instruction";
    case SIGABRT:
      return "SIGABRT: abort";
    default:
      return "fatal signal";
  }
}

[[noreturn]] void panicOnSignal(int sig, siginfo_t*, void*) {
  claimPanic();
  buf b{entry, entry + sizeof entry - 2};
  stamp(b);
  b.put(" PANIC: ");
  b.put(signalName(sig));
  b.put("\n");
  traceTo(b, 1);
  *b.p++ = '\n';
  int fd = open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)!write(fd, entry, static_cast<size_t>(b.p - entry));
    close(fd);
  }
  crashBoxAndExit(signalName(sig));
}

// In front of the engine's handler: the engine sees the fault first. It returns from one it has
// dealt with (it moved the faulting code on); one that is not its own it passes to the handler it
// found when it installed its own, which is ours (or it restores the default action and returns).
void onFaultEngineFirst(int sig, siginfo_t* info, void* context) {
  const struct sigaction& engine = engineAction[sig == engineSignals[0] ? 0 : 1];
  if (engine.sa_flags & SA_SIGINFO)
    engine.sa_sigaction(sig, info, context);
  else if (engine.sa_handler != SIG_DFL && engine.sa_handler != SIG_IGN)
    engine.sa_handler(sig);
  struct sigaction now;
  if (sigaction(sig, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) &&
      now.sa_sigaction == onFaultEngineFirst)
    return;
  panicOnSignal(sig, info, context);
}

void installOnAltStack(int sig, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction sa {};
  sa.sa_sigaction = handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // A second fatal signal on the reporting thread waits; a second fault there ends the process.
  sigemptyset(&sa.sa_mask);
  for (int s : crashSignals) sigaddset(&sa.sa_mask, s);
  sigaction(sig, &sa, nullptr);
}

void onTerminate() {
  std::string what = terminateReason();
  static char trace[8192];
  buf b{trace, trace + sizeof trace - 1};
  traceTo(b, 1);
  *b.p = 0;
  claimPanic();
  std::vector<std::string> lines;
  for (std::string_view rest = trace; !rest.empty();) {
    const size_t nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl == rest.npos ? rest.size() : nl + 1);
  }
  startLogPanic(what, lines);
  crashBoxAndExit(what.c_str());
}

}  // namespace

void installFatalHandler() {
  std::strncpy(logPath, startLogPath().c_str(), sizeof logPath - 1);
  std::strncpy(exeFile, exePath().c_str(), sizeof exeFile - 1);
  std::tm t = localNow();
  utcOffset = t.tm_gmtoff;
  void* prime[1];
  backtrace(prime, 1);  // loads the unwinder now, not inside a signal handler

  // Each thread needs its own; this one is the UI thread's, where the window and the page run.
  static char altStack[1 << 18];
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  sigaltstack(&ss, nullptr);
  for (int sig : crashSignals) installOnAltStack(sig, panicOnSignal);
  std::set_terminate(onTerminate);
}

void putFatalHandlerInFront() {
  for (size_t i = 0; i < std::size(engineSignals); ++i) {
    struct sigaction now;
    if (sigaction(engineSignals[i], nullptr, &now) != 0) continue;
    if ((now.sa_flags & SA_SIGINFO) &&
        (now.sa_sigaction == panicOnSignal || now.sa_sigaction == onFaultEngineFirst))
      continue;  // still ours
    engineAction[i] = now;
    installOnAltStack(engineSignals[i], onFaultEngineFirst);
  }
}

}  // namespace talvorn
