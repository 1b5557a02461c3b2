/*
 * Resolves a host name to its IPv4 addresses as dotted text through Winsock's getaddrinfo,
 * returning nullopt when Winsock cannot start or the lookup fails.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "net/dnsfallback.h"

namespace talvorn {

std::optional<std::vector<std::string>> resolveIPv4(const std::string& host) {
  // Winsock starts once per process, on the first call; a failed start is remembered, and every
  // later call returns nullopt without retrying.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return std::nullopt;
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf))
      out.push_back(buf);
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace talvorn
