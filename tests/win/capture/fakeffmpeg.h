#pragma once
// What the stand-in capture tool writes, shared by the tool and the tests that check what arrived.
#include <cstddef>

namespace talvorn::fakeffmpeg {

// The n-th byte of the endless "stream" output: never repeats within a pipe's buffer size, so a
// lost or doubled chunk shows.
inline char streamByte(std::size_t n) {
  return static_cast<char>(n % 251);
}

// The error text of the "fail" mode: more than 300 bytes, with a two-byte character across the point
// 300 bytes before its end, so a byte-wise tail would cut it in half.
constexpr const char* failText =
    "Unknown encoder: the device is missing on this machine "
    "(this line is long enough to be cut) "
    "\xc3\xa9"
    "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"
    "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"
    "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy\n";

}  // namespace talvorn::fakeffmpeg
