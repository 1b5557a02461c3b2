#include <winsock2.h>
#include <ws2tcpip.h>

#include "client.h"

namespace talvorn::test {

sock::handle connectTo(int port) {
  // The lambda runs once, on the first call; if WSAStartup failed then, every later call returns
  // noSocket without retrying.
  static const bool started = [] {
    WSADATA d;
    return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  if (!started) return noSocket;
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return noSocket;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::closesocket(s);
    return noSocket;
  }
  return static_cast<sock::handle>(s);
}

}  // namespace talvorn::test
