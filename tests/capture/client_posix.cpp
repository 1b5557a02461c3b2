/*
 * Opens a TCP connection to the loopback address on the given port, closing the socket and
 * returning noSocket when creating or connecting it fails.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client.h"

namespace talvorn::test {

sock::handle connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return noSocket;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return noSocket;
  }
  return static_cast<sock::handle>(fd);
}

}  // namespace talvorn::test
