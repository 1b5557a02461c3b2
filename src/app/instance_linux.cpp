#include "app/instance_linux.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace talvorn {
namespace {

constexpr size_t maxMessage = 4096;

socklen_t lockAddress(sockaddr_un& a) {
  a = {};
  a.sun_family = AF_UNIX;
  // Per user and display, as the Windows lock is per logon session.
  std::string name = "TALVORN-desktop-" + std::to_string(getuid());
  if (const char* display = std::getenv("DISPLAY"); display && *display) name += std::string("-") + display;
  // Abstract namespace: a leading zero byte, no file.
  name.copy(a.sun_path + 1, sizeof a.sun_path - 2);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

std::string readAll(int fd, int timeoutMs) {
  std::string data;
  char buf[1024];
  while (data.size() < maxMessage) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace

LinuxInstance::~LinuxInstance() {
  stopServing();
  if (listener_ >= 0) close(listener_);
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
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a;
  socklen_t len = lockAddress(a);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return false;
  }
  listener_ = fd;
  return true;
}

void LinuxInstance::serve(std::function<void(const std::string& link)> onForward) {
  if (listener_ < 0 || thread_.joinable()) return;
  thread_ = std::thread([fd = listener_, cb = std::move(onForward)] {
    for (;;) {
      int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down by stopServing
      }
      std::string link = readAll(c, 2000);
      cb(link);
      // The answer lets the sender end only after its hand-off was taken.
      (void)!write(c, "ok", 2);
      close(c);
    }
  });
}

void LinuxInstance::stopServing() {
  if (!thread_.joinable()) return;
  shutdown(listener_, SHUT_RDWR);  // wakes the accept
  thread_.join();
}

bool LinuxInstance::forward(const std::string& link) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a;
  socklen_t len = lockAddress(a);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0;
  if (ok) {
    (void)!write(fd, link.data(), std::min(link.size(), maxMessage));
    shutdown(fd, SHUT_WR);
    ok = readAll(fd, 5000) == "ok";
  }
  close(fd);
  return ok;
}

}  // namespace talvorn
