#pragma once
// A raw TCP client for the stream server tests: they need to send broken and unfinished requests.
#include <string>

#include "capture/loopback/sockets.h"

namespace talvorn::test {

// A connected socket to 127.0.0.1:port, or `noSocket`.
inline constexpr sock::handle noSocket = ~sock::handle{0};
sock::handle connectTo(int port);

}  // namespace talvorn::test
