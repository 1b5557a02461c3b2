/*
 * The Winsock side of the same socket calls. Waits go through WSAPoll and errors through
 * WSAGetLastError, so the connection code sees the same outcomes as on POSIX. Lengths are clamped
 * because recv and send take an int count.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <system_error>

#include "capture/loopback/sockets.h"

namespace talvorn::sock {
namespace {

SOCKET sk(handle s) {
  return static_cast<SOCKET>(s);
}

bool ready(handle s, short events, int ms) {
  WSAPOLLFD p{sk(s), events, 0};
  // Unlike the POSIX wait, an interrupted or failed poll is not retried and reads as not ready.
  return ::WSAPoll(&p, 1, ms) > 0;
}

std::ptrdiff_t outcome(int r) {
  if (r >= 0) return r;
  // Only WSAEWOULDBLOCK maps to wouldBlock; any other error gives -1.
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? wouldBlock : -1;
}

int clamp(std::size_t n) {
  // A 2^31-byte request is cut to 2^30 bytes, for example; the connection's write loops on the
  // count and sends the rest in the next round.
  return n > 1 << 30 ? 1 << 30 : static_cast<int>(n);
}

}  // namespace

void nonBlocking(handle s) {
  u_long on = 1;
  ::ioctlsocket(sk(s), FIONBIO, &on);
}

bool readable(handle s, int ms) {
  return ready(s, POLLRDNORM, ms);
}

bool writable(handle s, int ms) {
  return ready(s, POLLWRNORM, ms);
}

std::ptrdiff_t receive(handle s, char* buf, std::size_t n) {
  return outcome(::recv(sk(s), buf, clamp(n), 0));
}

std::ptrdiff_t send(handle s, const char* buf, std::size_t n) {
  return outcome(::send(sk(s), buf, clamp(n), 0));
}

bool peerGone(handle s) {
  if (!readable(s, 0)) return false;
  char c;
  const std::ptrdiff_t r = outcome(::recv(sk(s), &c, 1, MSG_PEEK));
  return r == 0 || r == -1;
}

void address(handle s, bool local, std::string& ip, int& port) {
  sockaddr_storage a{};
  int len = sizeof a;
  auto* sa = reinterpret_cast<sockaddr*>(&a);
  if ((local ? ::getsockname(sk(s), sa, &len) : ::getpeername(sk(s), sa, &len)) != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (a.ss_family == AF_INET6) {
    auto* in = reinterpret_cast<sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    port = ntohs(in->sin6_port);
  }
  ip = text;
}

std::string lastError() {
  return std::error_code(::WSAGetLastError(), std::system_category()).message();
}

void close(handle s) {
  ::shutdown(sk(s), SD_BOTH);
  ::closesocket(sk(s));
}

}  // namespace talvorn::sock
