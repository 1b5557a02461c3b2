#pragma once
// The capture tool (an FFmpeg executable): where it is, and its download from the server when it is
// missing. The download runs on its own worker; callers only ever read its state.
//
// Only a tool signed with the program's key is run. Beside the gzip-compressed tool the server
// publishes its signature, the download's path with ".sig" in place of ".gz" ("/download/ffmpeg.exe.gz"
// -> "/download/ffmpeg.exe.sig"): a signature file as for an update (the base64 Ed25519 signature) over
// the SHA-256 digest of the decompressed tool, written as 64 lower-case hexadecimal digits. So the tool
// is hashed while it is decompressed into the ".part" file and never held whole. A checked tool keeps its
// signature beside it (the tool's path with ".sig" appended); the first check of a run verifies the
// placed tool with it once more, and a tool without a valid one, such as one an older version placed, is
// downloaded again.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/worker.h"
#include "net/transport.h"

namespace talvorn {

// Whether `signature`, the text of a signature file, signs `digest` with the key the program was built
// with. Null in a build without a key: then no tool is downloaded or taken from a download, and only a
// tool the system provides is run.
using signatureCheck = std::function<bool(std::string_view signature, std::string_view digest)>;

struct toolPlace {
  std::string path;       // where a downloaded tool is kept, e.g. <data>/ffmpeg/ffmpeg.exe
  std::string download;   // the server's path of the gzip-compressed tool, e.g. "/download/ffmpeg.exe.gz"
  std::string magic;      // how an executable of this platform begins ("MZ", "\x7f" "ELF")
  std::string installed;  // a tool the system provides (found on the PATH); empty: none
};

// A placed tool must be larger than this to count; a decompressed one may not be larger than
// maxToolBytes, so a hostile stream cannot fill the disk.
inline constexpr std::int64_t minToolBytes = 1 << 20;
inline constexpr std::int64_t maxToolBytes = std::int64_t{1} << 30;
// A signature file is a few dozen characters; a longer answer is cut here and fails the check.
inline constexpr std::size_t maxToolSignatureBytes = 4096;

class toolSupply {
 public:
  toolSupply(httpGetFn get, std::function<std::string()> origin, toolPlace place, signatureCheck signs);
  ~toolSupply();
  toolSupply(const toolSupply&) = delete;
  toolSupply& operator=(const toolSupply&) = delete;

  // The tool to run: the system's when there is one, else the downloaded one.
  std::string ffmpegPath() const;
  // Whether the tool is ready; when not, starts the download unless one runs or a failure waits to be
  // reported. Never waits for the download; the first check of a run that finds a downloaded tool
  // reads it whole to check its signature (a fraction of a second per 100 MB), later ones keep that
  // answer. Without a key it fails at once, to be reported as a download's failure is.
  bool gcEnsureFFmpeg();

  // Compressed bytes received by the running download; -1: the last download put the tool in place;
  // -2: it failed and failureText() says why.
  std::int64_t progress() const { return progress_.load(); }
  // The length the server announced (-1: none; 0 before a first answer).
  std::int64_t total() const { return total_.load(); }
  std::string failureText() const;
  // After a failure was reported: the next check starts a new download.
  void failureReported();

 private:
  enum class check { pending, passed, failed };
  bool placedToolSigned();
  void download();
  result<> fetch();
  result<std::string> signatureOf(const std::string& origin, const std::string& digest,
                                  const std::string& lang);

  const httpGetFn get_;
  const std::function<std::string()> origin_;
  const toolPlace place_;
  const signatureCheck signs_;
  // What the signature check of the placed tool found in this run.
  std::atomic<check> placedCheck_{check::pending};
  std::atomic<std::int64_t> progress_{0};
  std::atomic<std::int64_t> total_{0};
  // A download's end and the next start are one step each, so a check right after a reported failure
  // never finds the old download still marked as running.
  mutable std::mutex stateMu_;
  bool running_ = false;
  std::string failure_;
  threadGroup downloads_;
};

}  // namespace talvorn
