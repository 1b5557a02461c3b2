#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <vector>

#include "app/fatal.h"
#include "app/lifecycle.h"
#include "base/os.h"
#include "base/startlog.h"

extern char** environ;

namespace talvorn {

// ---- Fatal errors -------------------------------------------------------------------------------
// A crash signal is handled with async-signal-safe calls only: everything it needs (paths, the time
// zone offset, the environment entry of the crash box) is prepared when the handler is installed.
// The crash box itself is shown by a fresh instance of the executable, which reads the settings
// language on its own: the crashed process may hold any lock.

namespace {

char logPath[4096];
char exeFile[4096];
long utcOffset;  // seconds east of UTC when the handler was installed
char entry[16384];
char crashEnv[1024];
constexpr const char* crashVar = "TALVORN_CRASH_TEXT=";

struct buf {
  char* p;
  char* end;
  void put(const char* s) {
    while (*s && p < end) *p++ = *s++;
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
      b.put(info.dli_fname);
      if (info.dli_sname) {
        b.put(" (");
        b.put(info.dli_sname);
        b.put("+0x");
        b.num(static_cast<unsigned long>(static_cast<char*>(frames[i]) - static_cast<char*>(info.dli_saddr)),
              0, 16);
        b.put(")");
      }
    }
  }
}

[[noreturn]] void crashBoxAndExit(const char* error) {
  buf e{crashEnv, crashEnv + sizeof crashEnv - 1};
  e.put(crashVar);
  e.put(error);
  *e.p = 0;
  const char* argv[] = {exeFile, nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    char* envp[512];
    int n = 0;
    for (char** v = environ; *v && n < 510; ++v) envp[n++] = *v;
    envp[n++] = crashEnv;
    envp[n] = nullptr;
    execve(exeFile, const_cast<char* const*>(argv), envp);
    _exit(0);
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

void onSignal(int sig) {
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

void onTerminate() {
  std::string what = terminateReason();
  static char trace[8192];
  buf b{trace, trace + sizeof trace - 1};
  traceTo(b, 1);
  *b.p = 0;
  startLog("PANIC: " + what + "\n" + trace);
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

  static std::vector<char> altStack(1 << 16);
  stack_t ss{};
  ss.ss_sp = altStack.data();
  ss.ss_size = altStack.size();
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
  std::set_terminate(onTerminate);
}

}  // namespace talvorn
