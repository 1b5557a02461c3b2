#pragma once
// Paths travel through the program as UTF-8 text. On Windows a path built from a narrow string would
// be read in the ANSI code page, so every conversion goes through these two.
#include <filesystem>
#include <string>

namespace talvorn {

inline std::filesystem::path u8path(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}
inline std::string u8str(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace talvorn
