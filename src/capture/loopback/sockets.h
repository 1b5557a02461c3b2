#pragma once
// The few socket calls the stream servers make on an accepted connection themselves, so that reading a
// request is bounded in size and time and a blocked write notices that the server stops.
#include <cstddef>
#include <cstdint>
#include <string>

namespace talvorn::sock {

using handle = std::uintptr_t;

// What receive and send return when the call would have to wait.
inline constexpr std::ptrdiff_t wouldBlock = -2;

// Makes calls on the socket return at once instead of waiting.
void nonBlocking(handle s);
// Waits up to `ms` milliseconds until a read would not wait (data, end of stream or an error).
bool readable(handle s, int ms);
// Waits up to `ms` milliseconds until a write would not wait.
bool writable(handle s, int ms);
// Bytes read, 0 at the end of the stream, `wouldBlock`, or -1 on an error.
std::ptrdiff_t receive(handle s, char* buf, std::size_t n);
// Bytes the system took, `wouldBlock`, or -1 on an error; a gone peer raises no signal.
std::ptrdiff_t send(handle s, const char* buf, std::size_t n);
// Whether the peer closed the connection: a read would give the end of the stream or an error.
bool peerGone(handle s);
// The connection's own (`local`) or the peer's address.
void address(handle s, bool local, std::string& ip, int& port);
// The text of the last socket error of this thread.
std::string lastError();
// Ends both directions and releases the socket.
void close(handle s);

}  // namespace talvorn::sock
