/*
 * The POSIX side of the socket calls. Each call treats the handle as a file descriptor, waits go
 * through poll, and receive and send fold errno into the three outcomes the connection code acts
 * on: a count, wouldBlock or -1. The connection sets nonBlocking once, then waits with readable or
 * writable before each receive or send.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "capture/loopback/sockets.h"

namespace talvorn::sock {
namespace {

int fd(handle s) {
  return static_cast<int>(s);
}

bool ready(handle s, short events, int ms) {
  pollfd p{fd(s), events, 0};
  int r;
  // A signal that interrupts the wait restarts it with the full `ms`, so the whole wait can run
  // longer than asked.
  do r = ::poll(&p, 1, ms);
  while (r < 0 && errno == EINTR);
  return r > 0;
}

std::ptrdiff_t outcome(ssize_t r) {
  if (r >= 0) return r;
  // EINTR counts as wouldBlock, so the caller waits and tries again instead of dropping the
  // connection.
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? wouldBlock : -1;
}

}  // namespace

void nonBlocking(handle s) {
  const int flags = ::fcntl(fd(s), F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd(s), F_SETFL, flags | O_NONBLOCK);
}

bool readable(handle s, int ms) {
  return ready(s, POLLIN, ms);
}

bool writable(handle s, int ms) {
  return ready(s, POLLOUT, ms);
}

std::ptrdiff_t receive(handle s, char* buf, std::size_t n) {
  return outcome(::recv(fd(s), buf, n, 0));
}

std::ptrdiff_t send(handle s, const char* buf, std::size_t n) {
  return outcome(::send(fd(s), buf, n, MSG_NOSIGNAL));
}

bool peerGone(handle s) {
  if (!readable(s, 0)) return false;
  char c;
  // MSG_PEEK leaves the byte for the next receive; wouldBlock (nothing ready yet) counts as a peer
  // still there.
  const std::ptrdiff_t r = outcome(::recv(fd(s), &c, 1, MSG_PEEK));
  return r == 0 || r == -1;
}

void address(handle s, bool local, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  auto* sa = reinterpret_cast<sockaddr*>(&a);
  // On failure `ip` and `port` keep whatever the caller had put in them.
  if ((local ? ::getsockname(fd(s), sa, &len) : ::getpeername(fd(s), sa, &len)) != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    port = ntohs(in->sin6_port);
  }
  ip = text;
}

std::string lastError() {
  return std::error_code(errno, std::system_category()).message();
}

void close(handle s) {
  ::shutdown(fd(s), SHUT_RDWR);
  ::close(fd(s));
}

}  // namespace talvorn::sock
