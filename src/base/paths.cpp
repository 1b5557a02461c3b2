#include "base/paths.h"

#include <filesystem>
#include <fstream>
#include <random>

#include "base/fspath.h"
#include "base/os.h"
#include "base/text.h"
#include "build_config.h"

namespace talvorn {
namespace fs = std::filesystem;

namespace {

bool writable(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!fs::is_directory(dir, ec)) return false;
  std::random_device rd;
  fs::path probe = dir / (".w" + std::to_string(std::uniform_int_distribution<std::uint64_t>()(rd)));
  if (!std::ofstream(probe, std::ios::binary)) return false;
  fs::remove(probe, ec);
  return true;
}

}  // namespace

std::string exeDataDir() {
  return u8str(u8path(exeDir()) / "TALVORN-data");
}

std::string dataDir() {
  std::string candidate = exeDataDir();
  if (writable(u8path(candidate))) return candidate;
  fs::path fallback = u8path(fallbackBase()) / "TALVORN";
  std::error_code ec;
  fs::create_directories(fallback, ec);
  return u8str(fallback);
}

bool looksLikeOrigin(const std::string& s) {
  return s.size() >= 4 && s.compare(0, 4, "http") == 0;
}

std::optional<std::string> originArg(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (looksLikeOrigin(a)) return a;
  return std::nullopt;
}

std::string serverURL(const std::vector<std::string>& args) {
  if (auto arg = originArg(args)) return trimTrailingSlashes(*arg);
  std::ifstream in(u8path(exeDir()) / "server.txt", std::ios::binary);
  if (in) {
    std::string text = trimSpace(std::string(std::istreambuf_iterator<char>(in), {}));
    if (looksLikeOrigin(text)) return trimTrailingSlashes(text);
  }
  return build::defaultOrigin;
}

}  // namespace talvorn
