/*
 * Makes sure the capture tool is present and signed, downloading it in the background when it is
 * not. gcEnsureFFmpeg answers at once. It returns true for an installed tool or a placed file
 * whose signature passes. Otherwise it starts one download on downloads_ and returns false.
 * progress_ carries the bytes received while the download runs, -1 once it is done, and -2 after a
 * failure until failureReported. fetch streams the gzip body through gunzipToFile into a ".part"
 * file. It then gets the signature for the digest of what was written and checks it with signs_.
 * The signature is stored first, and only then is the file renamed into place.
 */
#include "capture/screen/tool.h"

#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/fspath.h"
#include "base/os.h"
#include "base/settings.h"
#include "base/sha256.h"
#include "base/text.h"

namespace talvorn {
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// The user's texts of the tool's download, English and Persian.
std::string say(const std::string& l, const char* en, const char* fa) {
  // Any language other than "fa" gets the English text.
  return l == "fa" ? fa : en;
}

// Why a build without a key downloads no tool.
std::string noKeyText(const std::string& l) {
  return say(
      l, "this build cannot download the capture tool: it was built without an update key",
      "این نسخه نمی‌تواند ابزار ضبط را دانلود کند: بدون کلید "
      "به‌روزرسانی "
      "ساخته "
      "شده "
      "است");
}

// Inflates one gzip member into a file as the pieces come, checking the platform's executable form
// at the start and hashing what it writes; the member's trailer (CRC-32 and length) is checked by zlib
// at its end.
class gunzipToFile {
 public:
  gunzipToFile(newFile& out, const std::string& magic) : out_(out), magic_(magic) {
    // 16 + MAX_WBITS makes zlib accept a gzip wrapper only, not a zlib or raw deflate stream.
    ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
    if (!ok_) error_ = "cannot start decompressing";
  }
  ~gunzipToFile() { inflateEnd(&z_); }

  bool put(std::string_view piece) {
    if (!ok_) return false;
    if (ended_) return refuse("data after the end of the gzip stream");
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z_.avail_in = static_cast<uInt>(piece.size());
    // Each pass inflates into a 64 KiB buffer and passes on what came out, until the piece is used
    // up or the member ends.
    while (z_.avail_in > 0 && !ended_) {
      char buf[65536];
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      const int r = inflate(&z_, Z_NO_FLUSH);
      // Z_BUF_ERROR only means no progress was possible this time, not bad data, so it is let
      // through.
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR)
        return refuse(std::string("gzip: ") + (z_.msg ? z_.msg : "invalid data"));
      const std::size_t n = sizeof buf - z_.avail_out;
      if (!keep(std::string_view(buf, n))) return false;
      ended_ = r == Z_STREAM_END;
      // No output and no progress means zlib needs more input, which the next piece supplies.
      if (r == Z_BUF_ERROR && n == 0) break;
    }
    // Bytes after the member, such as a second gzip member, are refused, since only one member is
    // inflated.
    if (ended_ && z_.avail_in > 0) return refuse("data after the end of the gzip stream");
    return true;
  }

  // The outcome once the body has ended.
  result<> end() {
    if (!ok_) return fail(error_);
    if (!ended_) return fail("gzip: the stream is incomplete");
    // The magic is checked only once the stream is whole, so a file shorter than the magic fails
    // here.
    if (head_.size() < magic_.size() || head_.compare(0, magic_.size(), magic_) != 0)
      return fail("the file is not a program for this system");
    return {};
  }
  const std::string& error() const { return error_; }
  // The SHA-256 digest of what was written, once the stream has ended.
  std::string digest() { return digest_.hex(); }

 private:
  bool keep(std::string_view bytes) {
    written_ += static_cast<std::int64_t>(bytes.size());
    // The cap counts inflated bytes, so a small body that expands enormously stops at
    // maxToolBytes.
    if (written_ > maxToolBytes) return refuse("the file is larger than a capture tool can be");
    // Only the first magic_.size() bytes are collected, across pieces: with a 4-byte magic and a
    // first piece of 2 bytes, the next piece supplies the other 2.
    if (head_.size() < magic_.size()) head_.append(bytes.substr(0, magic_.size() - head_.size()));
    if (auto w = out_.write(bytes); !w) return refuse(w.error());
    digest_.add(bytes);
    return true;
  }
  bool refuse(std::string why) {
    ok_ = false;
    error_ = std::move(why);
    return false;
  }

  newFile& out_;
  // A reference, so the magic string passed in must outlive this object; fetch passes
  // place_.magic.
  const std::string& magic_;
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
  std::int64_t written_ = 0;
  std::string head_;
  std::string error_;
  sha256 digest_;
};

// True only for a regular file, not a symlink since symlink_status does not follow it, larger than
// minToolBytes. Any error counts as not placed.
bool placed(const std::string& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(u8path(path), ec);
  if (ec || !fs::is_regular_file(st)) return false;
  const auto size = fs::file_size(u8path(path), ec);
  return !ec && static_cast<std::int64_t>(size) > minToolBytes;
}

// The SHA-256 digest of the file at `path`; nothing when it cannot be read.
std::optional<std::string> fileDigest(const std::string& path) {
  std::ifstream in(u8path(path), std::ios::binary);
  if (!in) return std::nullopt;
  sha256 digest;
  std::string buf(1 << 16, '\0');
  // The last short read sets failbit but leaves gcount above zero, so its bytes are hashed before
  // the loop stops.
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
    digest.add(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  if (in.bad()) return std::nullopt;
  return digest.hex();
}

// Where the signature of a download is served: its path with ".sig" in place of ".gz".
std::string signaturePath(const std::string& download) {
  const std::string_view gz = ".gz";
  const bool compressed =
      download.size() >= gz.size() && download.compare(download.size() - gz.size(), gz.size(), gz) == 0;
  // "/tools/ffmpeg.gz" becomes "/tools/ffmpeg.sig"; a path without ".gz" just gets ".sig"
  // appended.
  return (compressed ? download.substr(0, download.size() - gz.size()) : download) + ".sig";
}

}  // namespace

toolSupply::toolSupply(httpGetFn get, std::function<std::string()> origin, toolPlace place,
                       signatureCheck signs)
    : get_(std::move(get)), origin_(std::move(origin)), place_(std::move(place)), signs_(std::move(signs)) {}

toolSupply::~toolSupply() {
  // The download task uses this object's members, so the runner is stopped before they are
  // destroyed.
  downloads_.stop();
}

std::string toolSupply::ffmpegPath() const {
  // An installed tool is preferred over the downloaded one.
  return place_.installed.empty() ? place_.path : place_.installed;
}

bool toolSupply::gcEnsureFFmpeg() {
  // This check runs before stateMu_ is taken, so a tool that is present answers without waiting on
  // the lock.
  if (!place_.installed.empty() || (placed(place_.path) && placedToolSigned())) return true;
  std::lock_guard lock(stateMu_);
  // A running download, or a failure not yet reported, keeps a new download from starting.
  // failureReported turns -2 back into 0.
  if (running_ || progress_.load() == -2) return false;
  // Without a signature check no download could be verified, so the call fails at once with the
  // reason.
  if (!signs_) {
    failure_ = noKeyText(settingsLang());
    progress_.store(-2);
    return false;
  }
  progress_.store(0);
  // running_ holds whether the runner accepted the task.
  running_ = downloads_.run([this] { download(); });
  return false;
}

bool toolSupply::placedToolSigned() {
  // The verdict is cached in placedCheck_; only the first completed check decides it.
  if (const check known = placedCheck_.load(); known != check::pending) return known == check::passed;
  // Read whole once per run: a tool that passed stays trusted until the program ends.
  auto signature = readFileLimited(place_.path + ".sig", maxToolSignatureBytes);
  // Without a signature file or a check, no digest is computed and the check fails.
  const auto digest = signature && signs_ ? fileDigest(place_.path) : std::nullopt;
  const bool passed = digest && signs_(*signature, *digest);
  check pending = check::pending;
  // Only a pending value is replaced, so a concurrent check, or a download that already stored
  // passed, is not overwritten.
  placedCheck_.compare_exchange_strong(pending, passed ? check::passed : check::failed);
  return passed;
}

std::string toolSupply::failureText() const {
  std::lock_guard lock(stateMu_);
  return failure_;
}

void toolSupply::failureReported() {
  std::int64_t failed = -2;
  // Only a failure is cleared; a running or finished download's progress stays as it is.
  progress_.compare_exchange_strong(failed, 0);
}

void toolSupply::download() {
  const auto done = fetch();
  if (done) {
    // fetch already checked the signature of exactly these bytes, so the placed file needs no
    // second check.
    placedCheck_.store(check::passed);
  } else {
    // Nothing of a failed download stays: its file was never checked.
    std::error_code ec;
    fs::remove(u8path(place_.path + ".part"), ec);
  }
  std::lock_guard lock(stateMu_);
  if (!done) failure_ = done.error();
  // The end state and running_ change together under stateMu_, so gcEnsureFFmpeg never sees one
  // without the other.
  progress_.store(done ? -1 : -2);
  running_ = false;
}

result<> toolSupply::fetch() {
  const std::string partPath = place_.path + ".part";
  const std::string origin = trimTrailingSlashes(origin_());  // the tool and its signature from one server
  std::error_code ec;
  // The error is ignored here; creating the part file or renaming it reports a missing directory.
  fs::create_directories(u8path(place_.path).parent_path(), ec);

  std::optional<newFile> part;
  std::optional<gunzipToFile> gunzip;
  std::string fileError;
  httpRequest rq;
  rq.url = origin + place_.download;
  rq.timeout = std::chrono::minutes(30);
  rq.bodyStatus = 200;
  rq.cancelled = [this] { return downloads_.stopping(); };
  // The part file is created only when the first piece arrives, so a request that brings no body
  // leaves no file behind.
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
    // false, for bad gzip data, an oversized tool or a write error, is handed back to the request.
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
  // The sink's own reasons are checked before the request's result, so a refused piece is reported
  // by its cause.
  if (!fileError.empty()) return fail(fileError);
  if (gunzip && !gunzip->error().empty()) return fail(gunzip->error());
  if (!got) return fail(got.error());
  if (got->status != 200) return fail("HTTP " + std::to_string(got->status));
  total_.store(got->length);
  // A 200 answer with an empty body never created the part file.
  if (!part) return fail("gzip: the stream is incomplete");
  if (auto whole = gunzip->end(); !whole) return whole;
  if (auto flushed = part->finish(); !flushed) return flushed;
  // The digest is of the inflated bytes, the file as written, not of the gzip body.
  auto signature = signatureOf(origin, gunzip->digest(), settingsLang());
  if (!signature) return fail(signature.error());
  // Kept before the tool is placed, so a placed tool never lacks the signature it was checked with.
  if (auto kept = writeFileAtomic(place_.path + ".sig", *signature); !kept) return kept;
  // owner_all lets only the owner run the tool; an error here is ignored.
  fs::permissions(u8path(partPath), fs::perms::owner_all, ec);
  return renameDurable(partPath, place_.path);
}

result<std::string> toolSupply::signatureOf(const std::string& origin, const std::string& digest,
                                            const std::string& l) {
  std::string signature;
  httpRequest rq;
  rq.url = origin + signaturePath(place_.download);
  rq.timeout = 30s;
  // The limit bounds the signature body, which is held whole in memory.
  rq.limit = maxToolSignatureBytes;
  rq.bodyStatus = 200;
  rq.cancelled = [this] { return downloads_.stopping(); };
  rq.sink = [&signature](std::string_view piece) {
    signature.append(piece);
    return true;
  };
  auto got = get_(rq);
  if (!got)
    return fail(say(l, "its signature could not be downloaded: ", "امضای آن دانلود نشد: ") + got.error());
  if (got->status != 200)
    return fail(say(l, "it is not signed (HTTP ", "امضا نشده است (HTTP ") + std::to_string(got->status) +
                ")");
  // signs_ is set here, since gcEnsureFFmpeg starts a download only when it is.
  if (!signs_(signature, digest))
    return fail(say(l, "its signature is not valid; it was not installed", "امضای آن معتبر نیست؛ نصب نشد"));
  return signature;
}

}  // namespace talvorn
