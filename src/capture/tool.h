#pragma once
// The capture tool (an FFmpeg executable): where it is, and its download from the server when it is
// missing. The download runs on its own worker; callers only ever read its state.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/worker.h"
#include "net/transport.h"

namespace talvorn {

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

class toolSupply {
 public:
  toolSupply(httpGetFn get, std::function<std::string()> origin, toolPlace place);
  ~toolSupply();
  toolSupply(const toolSupply&) = delete;
  toolSupply& operator=(const toolSupply&) = delete;

  // The tool to run: the system's when there is one, else the downloaded one.
  std::string ffmpegPath() const;
  // Whether the tool is ready; when not, starts the download unless one runs or a failure waits to be
  // reported. Never waits.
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
  void download();
  result<> fetch();

  const httpGetFn get_;
  const std::function<std::string()> origin_;
  const toolPlace place_;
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
