#pragma once
// Version texts: "2.6.42", decimal components between dots.
#include <string>

namespace talvorn {

// Whether `a` is newer than `b`, component by component from the left. A missing component or one
// that is not a decimal number (an optional sign and digits) counts as 0; a number beyond the 64-bit
// range counts as the nearest limit. So 2.6.42.1 is newer than 2.6.42, 2.6.042 equals it, v3.0 is
// older.
bool verNewer(const std::string& a, const std::string& b);

// Whether a version from the server may name things: non-empty, digits and dots only, every
// component non-empty.
bool plainVersion(const std::string& v);

}  // namespace talvorn
