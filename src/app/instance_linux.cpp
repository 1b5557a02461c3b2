#include "app/instance_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/os.h"
#include "base/result.h"
#include "base/startlog.h"

namespace talvorn {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A second instance waits this long in all for the first to take its link.
constexpr auto answerDeadline = std::chrono::seconds(5);
// Hand-offs served at once; more wait in the listen queue.
constexpr size_t maxPeers = 16;

// Ours, a real folder (not a link to one), and closed to everyone else.
bool privateFolder(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 077) == 0;
}

result<std::string> ownFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail("cannot create " + path);
  if (!privateFolder(path)) return fail(path + " is not a private folder of this user");
  return path;
}

result<std::string> runtimeFolder() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (!run || *run != '/') return fail("no runtime folder (XDG_RUNTIME_DIR)");
  if (!privateFolder(run)) return fail(std::string(run) + " is not a private folder of this user");
  return ownFolder(std::string(run) + "/talvorn");
}

// The user's cache folder, as GLib takes it when there is no runtime folder. Never the shared temporary
// folder: another user can make or remove a folder there at will, and with it take the lock away or
// split it in two.
result<std::string> cacheFolder() {
  std::string base;
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') {
    base = cache;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    base = std::string(home) + "/.cache";
  } else {
    return fail("no home folder (HOME)");
  }
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  return ownFolder(base + "/talvorn");
}

// Where the lock and the socket live. `log` notes in the start log why it is not the runtime folder.
result<std::string> channelFolder(bool log = false) {
  auto run = runtimeFolder();
  if (run) return run;
  auto cache = cacheFolder();
  if (log)
    startLog(
        "instance lock: " + run.error() + "; " +
        (cache ? "in " + *cache + " instead" : cache.error() + ": no lock, another start may run beside"));
  return cache;
}

// Per display, as the Windows lock is per logon session.
std::string channelName() {
  std::string name = "instance";
  if (const char* display = std::getenv("DISPLAY"); display && *display) {
    name += '-';
    for (const char* c = display; *c && name.size() < 72; ++c) {
      bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                   *c == '.' || *c == ':' || *c == '-';
      name += plain ? *c : '_';
    }
  }
  return name;
}

result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return fail("socket path too long: " + path);
  path.copy(a.sun_path, path.size());
  return a;
}

bool peerIsUs(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
}

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

// Waits for `events` on `fd` until `deadline`; false on timeout or error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, msLeft(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

bool writeAll(int fd, const std::string& data, Clock::time_point deadline) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    } else if (!waitFor(fd, POLLOUT, deadline)) {
      return false;
    }
  }
  return true;
}

// One hand-off being read at the listener.
struct peer {
  int fd;
  Clock::time_point deadline;
  std::string data;
};

// A start-up notification id as launchers make them: printable ASCII without blanks, not too long.
bool plausibleStartupId(const std::string& id) {
  return id.size() <= maxStartupId &&
         std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// A hand-off is the link, then optionally a NUL and the launch's start-up notification id.
void handOver(const std::string& data, const InstancePort::forwardFn& onForward) {
  const auto nul = data.find('\0');
  std::string link = data.substr(0, nul), id = nul == std::string::npos ? "" : data.substr(nul + 1);
  onForward(link, plausibleStartupId(id) ? id : "");
}

// Reads what is there; true when the peer is finished with (sent all, broke off or sent too much).
bool readPeer(peer& p, const InstancePort::forwardFn& onForward) {
  char buf[1024];
  for (;;) {
    ssize_t n = read(p.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno != EAGAIN;
    if (n == 0) {
      handOver(p.data, onForward);
      // The answer lets the sender end only after its hand-off was taken.
      (void)!send(p.fd, "ok", 2, MSG_NOSIGNAL);
      return true;
    }
    p.data.append(buf, static_cast<size_t>(n));
    if (p.data.size() > maxHandOffMessage) return true;
  }
}

void serveHandOffs(int listener, int wake, const InstancePort::forwardFn& onForward) {
  std::vector<peer> peers;
  for (;;) {
    std::vector<pollfd> fds{{wake, POLLIN, 0},
                            {listener, static_cast<short>(peers.size() < maxPeers ? POLLIN : 0), 0}};
    int timeout = -1;
    for (const peer& p : peers) {
      fds.push_back({p.fd, POLLIN, 0});
      int left = msLeft(p.deadline);
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    // Each peer has one deadline for its whole hand-off, so a slow one holds up nobody.
    size_t polled = peers.size();
    for (size_t i = polled; i-- > 0;) {
      bool done = fds[2 + i].revents ? readPeer(peers[i], onForward) : false;
      if (done || Clock::now() >= peers[i].deadline) {
        close(peers[i].fd);
        peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if (fds[1].revents & POLLIN) {
      int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0 && peerIsUs(c)) {
        peers.push_back({c, Clock::now() + handOffDeadline, {}});
      } else if (c >= 0) {
        close(c);
      }
    }
  }
  for (const peer& p : peers) close(p.fd);
}

}  // namespace

LinuxInstance::~LinuxInstance() {
  stopServing();
  if (listener_ >= 0) {
    close(listener_);
    unlink(socketPath_.c_str());
  }
  if (lock_ >= 0) close(lock_);
}

bool LinuxInstance::waitForExit(std::int64_t pid, std::chrono::milliseconds limit) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, static_cast<int>(limit.count())) < 0 && errno == EINTR) {
  }
  close(fd);
  return true;
}

void LinuxInstance::sleep(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
}

bool LinuxInstance::acquire() {
  if (lock_ >= 0) return true;
  auto dir = channelFolder(true);
  if (!dir) return true;
  std::string base = *dir + "/" + channelName();
  int lock = open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  struct stat st;
  if (lock < 0 || fstat(lock, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (lock >= 0) close(lock);
    startLog("instance lock: cannot open " + base + ".lock as a file: no lock, another start may run beside");
    return true;
  }
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    bool held = errno == EWOULDBLOCK;
    close(lock);
    return !held;
  }
  lock_ = lock;
  // Holding the lock, the socket's name is ours: whatever is there was left by a killed instance.
  auto address = socketAddress(base + ".sock");
  if (!address) {
    startLog("instance hand-off: " + address.error() + ": later starts cannot hand over their links");
    return true;
  }
  unlink(address->sun_path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  if (bind(fd, reinterpret_cast<sockaddr*>(&*address), sizeof *address) != 0 || ::listen(fd, 8) != 0) {
    close(fd);
    return true;
  }
  listener_ = fd;
  socketPath_ = address->sun_path;
  return true;
}

void LinuxInstance::serve(forwardFn onForward) {
  if (listener_ < 0 || thread_.joinable()) return;
  if (pipe2(wake_, O_CLOEXEC) != 0) return;
  thread_ = std::thread([listener = listener_, wake = wake_[0], cb = std::move(onForward)] {
    serveHandOffs(listener, wake, cb);
  });
}

void LinuxInstance::stopServing() {
  if (!thread_.joinable()) return;
  (void)!write(wake_[1], "x", 1);
  thread_.join();
  close(wake_[0]);
  close(wake_[1]);
  wake_[0] = wake_[1] = -1;
}

bool LinuxInstance::forward(const std::string& link) {
  auto dir = channelFolder();
  if (!dir) return false;
  auto address = socketAddress(*dir + "/" + channelName() + ".sock");
  if (!address) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  auto deadline = Clock::now() + answerDeadline;
  // The link may be an invitation: it goes only to a listener of this user. One too long for the
  // listener is left out, and the window still comes forward.
  std::string data = link.size() <= maxHandOff ? link : std::string();
  // The launcher's id lets the running window take the focus and ends the launcher's busy cursor.
  if (auto id = envVar("DESKTOP_STARTUP_ID"); id && !id->empty() && plausibleStartupId(*id))
    data += '\0' + *id;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&*address), sizeof *address) == 0 && peerIsUs(fd) &&
            writeAll(fd, data, deadline) && shutdown(fd, SHUT_WR) == 0;
  std::string answer;
  while (ok && answer.size() < 2 && waitFor(fd, POLLIN, deadline)) {
    char buf[8];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return ok && answer == "ok";
}

}  // namespace talvorn
