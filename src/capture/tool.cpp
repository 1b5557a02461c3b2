/*
 * Downloads the gzip-compressed capture tool from the server and puts it in place. fetch streams
 * the body through gunzipToFile into a ".part" file, checking the size limit, the gzip trailer and
 * the executable's first bytes; it then gives the owner full rights and renames the file over the
 * tool's path. gcEnsureFFmpeg reports ready when a system tool is set or a regular file over
 * minToolBytes sits at the path, and otherwise starts download on the worker group. running_ and
 * failure_ change under stateMu_, while progress_ is -1 or -2 once a download ends.
 */
#include "capture/tool.h"

#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "base/fspath.h"
#include "base/os.h"
#include "base/text.h"

namespace talvorn {
namespace fs = std::filesystem;

namespace {

// Inflates one gzip member into a file as the pieces come, checking the platform's executable form
// at the start; the member's trailer (CRC-32 and length) is checked by zlib at its end.
class gunzipToFile {
 public:
  gunzipToFile(newFile& out, const std::string& magic) : out_(out), magic_(magic) {
    // 16 + MAX_WBITS makes zlib expect a gzip header and trailer, not a raw zlib stream.
    ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
    if (!ok_) error_ = "cannot start decompressing";
  }
  ~gunzipToFile() { inflateEnd(&z_); }

  // Each piece is inflated in 64 KiB output slices. Z_BUF_ERROR with no output means the input is
  // used up, so the loop waits for the next piece; after any error, later calls return false at
  // once.
  bool put(std::string_view piece) {
    if (!ok_) return false;
    if (ended_) return refuse("data after the end of the gzip stream");
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z_.avail_in = static_cast<uInt>(piece.size());
    while (z_.avail_in > 0 && !ended_) {
      char buf[65536];
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      const int r = inflate(&z_, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR)
        return refuse(std::string("gzip: ") + (z_.msg ? z_.msg : "invalid data"));
      const std::size_t n = sizeof buf - z_.avail_out;
      if (!keep(std::string_view(buf, n))) return false;
      ended_ = r == Z_STREAM_END;
      if (r == Z_BUF_ERROR && n == 0) break;
    }
    // Bytes after the gzip trailer, such as a second member, are refused.
    if (ended_ && z_.avail_in > 0) return refuse("data after the end of the gzip stream");
    return true;
  }

  // The outcome once the body has ended.
  result<> end() {
    if (!ok_) return fail(error_);
    if (!ended_) return fail("gzip: the stream is incomplete");
    if (head_.size() < magic_.size() || head_.compare(0, magic_.size(), magic_) != 0)
      return fail("the file is not a program for this system");
    return {};
  }
  const std::string& error() const { return error_; }

 private:
  // written_ counts decompressed bytes, and a slice that takes it past maxToolBytes is refused
  // before being written. head_ gathers only the first magic_.size() bytes, even across slices.
  bool keep(std::string_view bytes) {
    written_ += static_cast<std::int64_t>(bytes.size());
    if (written_ > maxToolBytes) return refuse("the file is larger than a capture tool can be");
    if (head_.size() < magic_.size()) head_.append(bytes.substr(0, magic_.size() - head_.size()));
    if (auto w = out_.write(bytes); !w) return refuse(w.error());
    return true;
  }
  bool refuse(std::string why) {
    ok_ = false;
    error_ = std::move(why);
    return false;
  }

  newFile& out_;
  const std::string& magic_;
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
  std::int64_t written_ = 0;
  std::string head_;
  std::string error_;
};

// symlink_status makes a symlink at the path not count. Size must exceed minToolBytes: a file of
// exactly 1048576 bytes is not placed.
bool placed(const std::string& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(u8path(path), ec);
  if (ec || !fs::is_regular_file(st)) return false;
  const auto size = fs::file_size(u8path(path), ec);
  return !ec && static_cast<std::int64_t>(size) > minToolBytes;
}

}  // namespace

toolSupply::toolSupply(httpGetFn get, std::function<std::string()> origin, toolPlace place)
    : get_(std::move(get)), origin_(std::move(origin)), place_(std::move(place)) {}

toolSupply::~toolSupply() {
  downloads_.stop();
}

std::string toolSupply::ffmpegPath() const {
  return place_.installed.empty() ? place_.path : place_.installed;
}

bool toolSupply::gcEnsureFFmpeg() {
  if (!place_.installed.empty() || placed(place_.path)) return true;
  std::lock_guard lock(stateMu_);
  // Returns false without a new start while a download runs or a failure (-2) awaits
  // failureReported. progress_ goes to 0 first, so a reader sees no stale -1, and running_ is
  // whether the worker started.
  if (running_ || progress_.load() == -2) return false;
  progress_.store(0);
  running_ = downloads_.run([this] { download(); });
  return false;
}

std::string toolSupply::failureText() const {
  std::lock_guard lock(stateMu_);
  return failure_;
}

void toolSupply::failureReported() {
  std::int64_t failed = -2;
  // Only -2 turns into 0, so a call during a download or after success changes nothing.
  progress_.compare_exchange_strong(failed, 0);
}

void toolSupply::download() {
  const auto done = fetch();
  std::lock_guard lock(stateMu_);
  // The result and the end of running_ change together under stateMu_, so gcEnsureFFmpeg never
  // sees an ended download still marked running.
  if (!done) failure_ = done.error();
  progress_.store(done ? -1 : -2);
  running_ = false;
}

result<> toolSupply::fetch() {
  const std::string partPath = place_.path + ".part";
  std::error_code ec;
  fs::create_directories(u8path(place_.path).parent_path(), ec);

  std::optional<newFile> part;
  std::optional<gunzipToFile> gunzip;
  std::string fileError;
  httpRequest rq;
  rq.url = trimTrailingSlashes(origin_()) + place_.download;
  rq.timeout = std::chrono::minutes(30);
  rq.bodyStatus = 200;
  rq.cancelled = [this] { return downloads_.stopping(); };
  // The part file is created only when the first body piece arrives.
  rq.sink = [&](std::string_view piece) {
    if (!part) {
      auto made = newFile::create(partPath);
      if (!made) {
        fileError = made.error();
        return false;
      }
      part.emplace(std::move(*made));
      gunzip.emplace(*part, place_.magic);
    }
    return gunzip->put(piece);
  };
  rq.progress = [this](std::uint64_t received, std::int64_t length) {
    total_.store(length);
    std::int64_t now = progress_.load();
    // Only while the download counts: a reported end is never overwritten.
    while (now >= 0 && !progress_.compare_exchange_weak(now, static_cast<std::int64_t>(received))) {
    }
  };
  auto got = get_(rq);
  // The file's and the decompressor's reasons are reported before the transfer's own error.
  if (!fileError.empty()) return fail(fileError);
  if (gunzip && !gunzip->error().empty()) return fail(gunzip->error());
  if (!got) return fail(got.error());
  if (got->status != 200) return fail("HTTP " + std::to_string(got->status));
  total_.store(got->length);
  // A 200 answer without a body never created the part file.
  if (!part) return fail("gzip: the stream is incomplete");
  if (auto whole = gunzip->end(); !whole) return whole;
  if (auto flushed = part->finish(); !flushed) return flushed;
  // Rights are set before the rename, so the tool's path never holds a file its owner cannot run.
  fs::permissions(u8path(partPath), fs::perms::owner_all, ec);
  return renameDurable(partPath, place_.path);
}

}  // namespace talvorn
