#include "base/paths.h"

#include <filesystem>
#include <fstream>
#include <random>

#include "base/fspath.h"
#include "base/os.h"
#include "base/startlog.h"
#include "base/text.h"
#include "build_config.h"

namespace talvorn {
namespace fs = std::filesystem;

namespace {

// An origin with room to spare; anything longer is not a server.txt this program wrote.
constexpr std::size_t serverFileLimit = 8192;

bool writable(const fs::path& dir) {
  std::error_code ec;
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
  // The folder beside the executable holds the page's stored session: it must be the user's alone.
  std::string candidate = exeDataDir();
  if (ensurePrivateDir(candidate) && writable(u8path(candidate))) return candidate;
  std::string fallback = u8str(u8path(fallbackBase()) / "TALVORN");
  (void)ensurePrivateDir(fallback);  // a failure shows later, when its files cannot be written
  return fallback;
}

bool looksLikeOrigin(const std::string& s) {
  return s.size() >= 4 && s.compare(0, 4, "http") == 0;
}

std::optional<std::string> originArg(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (looksLikeOrigin(a)) return a;
  return std::nullopt;
}

std::string serverURL(const std::vector<std::string>& args, const originCheck& check) {
  // The refused text itself stays out of the log: it may hold line breaks or anything else.
  auto usable = [&check](const std::string& origin, const char* from) {
    if (!check) return true;
    auto fault = check(origin);
    if (fault) startLog(std::string(from) + " ignored: " + *fault);
    return !fault;
  };
  if (auto arg = originArg(args)) {
    std::string origin = trimTrailingSlashes(*arg);
    if (usable(origin, "server origin argument")) return origin;
  }
  if (auto file = readFileLimited(u8str(u8path(exeDir()) / "server.txt"), serverFileLimit)) {
    std::string text = trimSpace(*file);
    if (looksLikeOrigin(text)) {
      std::string origin = trimTrailingSlashes(text);
      if (usable(origin, "server.txt")) return origin;
    }
  }
  return build::defaultOrigin;
}

}  // namespace talvorn
