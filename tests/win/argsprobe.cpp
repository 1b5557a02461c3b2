// Test helper: writes its own command line (UTF-8) to the file named by TALVORN_ARGS_PROBE.
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main() {
  const char* out = std::getenv("TALVORN_ARGS_PROBE");
  if (!out) return 2;
  const wchar_t* line = GetCommandLineW();
  const int n = WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, line, -1, text.data(), n, nullptr, nullptr);
  std::ofstream(std::string(out) + ".tmp") << text;
  MoveFileExA((std::string(out) + ".tmp").c_str(), out, MOVEFILE_REPLACE_EXISTING);
  return 0;
}
