#include "world.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace talvorn::testworld {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test world: %s: %s\n", what, std::strerror(errno));
  _exit(125);
}

void loopbackUp() {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) die("loopback flags");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) die("loopback up");
  close(s);
}

int exitStatus(int st) {
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The process that listens on display `number`'s abstract socket, or -1.
pid_t serverOf(const std::string& number) {
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = "/tmp/.X11-unix/X" + number;
  name.copy(a.sun_path + 1, sizeof a.sun_path - 2);
  ucred peer{};
  socklen_t len = sizeof peer;
  const bool ok = s >= 0 &&
                  connect(s, reinterpret_cast<sockaddr*>(&a),
                          static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0 &&
                  getsockopt(s, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0;
  if (s >= 0) close(s);
  return ok ? peer.pid : -1;
}

void clearHostEnvironment() {
  for (const char* v : {"http_proxy",
                        "HTTP_PROXY",
                        "https_proxy",
                        "HTTPS_PROXY",
                        "all_proxy",
                        "ALL_PROXY",
                        "ftp_proxy",
                        "FTP_PROXY",
                        "no_proxy",
                        "NO_PROXY",
                        "XDG_CURRENT_DESKTOP",
                        "XDG_SESSION_TYPE",
                        "XDG_SESSION_DESKTOP",
                        "DESKTOP_SESSION",
                        "GNOME_DESKTOP_SESSION_ID",
                        "KDE_FULL_SESSION",
                        "WAYLAND_DISPLAY",
                        "DISPLAY",
                        "DBUS_SESSION_BUS_ADDRESS",
                        "PULSE_SERVER",
                        "LANGUAGE",
                        "LC_ALL",
                        "LC_MESSAGES"})
    unsetenv(v);
  // The labels of GTK's buttons (and so their mnemonics) are English.
  setenv("LANG", "C.UTF-8", 1);
  // The desktop's settings, its proxy among them, live in the process's memory, not the host's.
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
}

pid_t child = -1;
void forward(int sig) {
  if (child > 0) kill(child, sig);
}

}  // namespace

bool enter(const char* who) {
  clearHostEnvironment();
  if (unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID) != 0) {
    std::fprintf(stderr,
                 "%s: no world of its own (%s): the test shares the machine's network and processes\n", who,
                 std::strerror(errno));
    return false;
  }
  // The first child is the new namespace's first process; this one only waits for it and passes its
  // status on, and a stop asked of it (ctest's timeout, ^C) reaches the tests.
  child = fork();
  if (child < 0) die("fork");
  if (child > 0) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) signal(sig, forward);
    int st = 0;
    while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    std::fflush(nullptr);
    _exit(exitStatus(st));
  }
  // The namespace ends when this process does, taking every process in it along: it must end with
  // the one that waits for it, even when that one is killed.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die("prctl");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("private mounts");
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) die("own /proc");
  // Process ids now repeat from world to world, and tools name semaphores by them (faketime's wrapper):
  // shared memory is the world's own too. (/tmp stays the machine's: a checkout may live there.)
  if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) die("own /dev/shm");
  loopbackUp();
  const pid_t tests = fork();
  if (tests < 0) die("fork");
  if (tests == 0) return true;
  // The namespace's init: reaps every orphan, ends with the tests' status.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) signal(sig, forward);
  child = tests;
  for (;;) {
    int st = 0;
    const pid_t p = wait(&st);
    if (p == tests) {
      std::fflush(nullptr);
      _exit(exitStatus(st));
    }
    if (p < 0 && errno != EINTR) _exit(125);
  }
}

void keepWritesPrivate(const std::string& folder) {
  char tmpl[] = "/tmp/talvorn-overlay-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  const std::string layers = tmpl, upper = layers + "/upper", work = layers + "/work";
  const std::string options = "lowerdir=" + folder + ",upperdir=" + upper + ",workdir=" + work;
  const bool ok = mount("tmpfs", tmpl, "tmpfs", 0, "mode=0700") == 0 && mkdir(upper.c_str(), 0755) == 0 &&
                  mkdir(work.c_str(), 0700) == 0 &&
                  mount("overlay", folder.c_str(), "overlay", 0, options.c_str()) == 0;
  const int err = errno;
  // The overlay keeps its layers; their folder leaves the machine's /tmp at once.
  umount2(tmpl, MNT_DETACH);
  rmdir(tmpl);
  if (!ok) throw std::runtime_error("no private overlay on " + folder + ": " + std::strerror(err));
}

xServer::xServer(const std::string& geometry) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // -displayfd: Xvfb picks a free display number itself and writes it when it accepts clients.
    dup2(fds[1], 3);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", geometry.c_str(), "-nolisten", "tcp",
          "-ac", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  char c;
  while (poll(&p, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  // The server that answers on the display's socket, as X clients reach it first (the abstract one),
  // must be the one started here: a server of another run on a number ours failed to take is not.
  if (number.empty() || serverOf(number) != pid_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb did not start a display of its own");
  }
  display_ = ":" + number;
}

xServer::~xServer() {
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace talvorn::testworld
