#pragma once
// UTF-8 inside the program, UTF-16 at the Windows API.
#include <string>
#include <string_view>

namespace talvorn {

std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view s);

}  // namespace talvorn
