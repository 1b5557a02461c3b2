// What checking a download costs: the Ed25519 signature check of a 100 MiB executable (read and
// verified in memory, as the updater does), and the SHA-256 of the same file read in pieces, as the
// runtime verification does, beside `sha256sum` on the same file.
//   bench_update [MiB]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../../tests/unit/testkey.h"
#include "base/os.h"
#include "update/crypto.h"
#include "update/updater.h"

namespace {

using namespace talvorn;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs f the given number of times, times each run with the steady clock, sorts the times and
// returns the one at size/2; with the 5 runs used here that is the third fastest. runs must be at
// least 1.
template <class F>
double medianMs(int runs, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  // The process id in the name keeps runs started at the same time from sharing one file.
  const fs::path file = fs::temp_directory_path() / ("talvorn-bench-" + std::to_string(processId()));
  {
    // A fixed seed gives the same file content on every run.
    std::mt19937_64 rng(42);
    std::string chunk(1 << 20, '\0');
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 0; i < mib; ++i) {
      // Each 64-bit draw fills 8 bytes; 1 MiB is a multiple of 8, so the chunk is filled exactly.
      for (std::size_t k = 0; k < chunk.size(); k += 8) {
        const std::uint64_t v = rng();
        std::copy_n(reinterpret_cast<const char*>(&v), 8, chunk.data() + k);
      }
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  // Reads the whole file under the executable size limit, giving an empty string when the read
  // fails.
  const auto readWhole = [&] {
    auto bytes = readFileLimited(file.string(), maxExecutableBytes);
    return bytes ? *bytes : std::string();
  };
  // The signature is made once before timing, so only reading and checking are measured.
  const std::string signature = testkey::base64(testkey::sign(readWhole()));
  const auto key = ed25519KeyFrom(testkey::publicBase64);

  bool valid = false;
  // valid keeps the result of the last of the five runs.
  const double sigMs = medianMs(5, [&] { valid = signatureValid(key, signature, readWhole()); });

  std::string ours;
  const double oursMs = medianMs(5, [&] {
    std::ifstream in(file, std::ios::binary);
    sha256 d;
    std::string buf(1 << 16, '\0');
    // The loop goes on while a full read succeeds or a short last read returned bytes, and gcount
    // is used so only the bytes read are hashed: 100 MiB is 1600 full 64 KiB pieces.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
      d.add(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
    ours = d.hex();
  });
  std::string theirs;
  const double toolMs = medianMs(5, [&] {
    std::string cmd = "sha256sum '" + file.string() + "'";
    FILE* p = popen(cmd.c_str(), "r");
    char line[128] = {};
    // The first 64 characters of sha256sum's output line are the hex digest.
    if (p && std::fgets(line, sizeof line, p)) theirs.assign(line, 64);
    if (p) pclose(p);
  });
  fs::remove(file);

  std::printf("file: %zu MiB (in the page cache)\n", mib);
  std::printf("signature check (read + Ed25519): %.1f ms median of 5, %s\n", sigMs,
              valid ? "valid" : "INVALID");
  std::printf("SHA-256, ours:      %.1f ms median of 5 (%.0f MiB/s)\n", oursMs, mib / (oursMs / 1000));
  std::printf("SHA-256, sha256sum: %.1f ms median of 5 (%.0f MiB/s)\n", toolMs, mib / (toolMs / 1000));
  // The ratio is the tool's time over ours, so above 1 means ours is faster: 180 ms for the tool
  // against 200 ms for ours gives 0.90.
  std::printf("speed against sha256sum: %.2f (goal >= 0.9); digests %s\n", toolMs / oursMs,
              ours == theirs ? "agree" : "DIFFER");
  // Exits 0 only when the signature checked valid and both digests agree.
  return valid && ours == theirs ? 0 : 1;
}
