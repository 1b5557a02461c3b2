#include "capture/loopback/streams.h"

#include <openssl/sha.h>

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <vector>

#include "base/fspath.h"
#include "base/regularfile.h"
#include "base/text.h"
#include "capture/loopback/routes.h"

namespace talvorn {
namespace fs = std::filesystem;

namespace {

// The type of a picked file by its extension, else by its first bytes.
std::string fileType(const fs::path& path, std::string_view head) {
  static const std::map<std::string, std::string, std::less<>> byExtension = {
      {".aac", "audio/aac"},        {".avif", "image/avif"},       {".bmp", "image/bmp"},
      {".css", "text/css"},         {".csv", "text/csv"},          {".flac", "audio/flac"},
      {".gif", "image/gif"},        {".htm", "text/html"},         {".html", "text/html"},
      {".ico", "image/x-icon"},     {".jpeg", "image/jpeg"},       {".jpg", "image/jpeg"},
      {".js", "text/javascript"},   {".json", "application/json"}, {".m4a", "audio/mp4"},
      {".mkv", "video/x-matroska"}, {".mov", "video/quicktime"},   {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},        {".oga", "audio/ogg"},         {".ogg", "audio/ogg"},
      {".ogv", "video/ogg"},        {".opus", "audio/ogg"},        {".pdf", "application/pdf"},
      {".png", "image/png"},        {".svg", "image/svg+xml"},     {".txt", "text/plain"},
      {".wav", "audio/wav"},        {".weba", "audio/webm"},       {".webm", "video/webm"},
      {".webp", "image/webp"},      {".xml", "application/xml"},   {".zip", "application/zip"},
  };
  std::string ext;
  for (char8_t c : path.extension().u8string()) ext += static_cast<char>(std::tolower(c));
  if (auto it = byExtension.find(ext); it != byExtension.end()) return it->second;
  static const std::pair<std::string_view, std::string_view> byStart[] = {
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xff\xd8\xff", "image/jpeg"},
      {"GIF8", "image/gif"},
      {"%PDF-", "application/pdf"},
      {"OggS", "audio/ogg"},
      {"ID3", "audio/mpeg"},
      {"\x1a\x45\xdf\xa3", "video/webm"},
      {"PK\x03\x04", "application/zip"},
  };
  for (const auto& [start, type] : byStart)
    if (head.substr(0, start.size()) == start) return std::string(type);
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp") return "video/mp4";
  if (head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WEBP") return "image/webp";
  if (head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WAVE") return "audio/wav";
  return "application/octet-stream";
}

constexpr const char* dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string httpDate(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02u %s %04d %02d:%02d:%02d GMT", dayNames[weekday{day}.c_encoding()],
                static_cast<unsigned>(ymd.day()), monthNames[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return out;
}

// Reads the form httpDate writes, the one every current client sends; nothing for other forms.
std::optional<std::chrono::sys_seconds> parseHttpDate(const std::string& text) {
  using namespace std::chrono;
  char month[4] = {};
  unsigned d = 0;
  int y = 0, hh = 0, mm = 0, ss = 0;
  if (std::sscanf(text.c_str(), "%*3s, %2u %3s %4d %2d:%2d:%2d GMT", &d, month, &y, &hh, &mm, &ss) != 6)
    return std::nullopt;
  const auto m = std::find_if(std::begin(monthNames), std::end(monthNames),
                              [&](const char* name) { return std::string_view(name) == month; });
  const year_month_day ymd{year{y}, std::chrono::month{static_cast<unsigned>(m - std::begin(monthNames)) + 1},
                           std::chrono::day{d}};
  if (m == std::end(monthNames) || !ymd.ok() || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  return sys_days{ymd} + hours{hh} + minutes{mm} + seconds{ss};
}

// A decimal count, capped at the largest value; nothing when `t` is empty or holds a non-digit.
std::optional<std::uint64_t> decimal(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    n = n > (UINT64_MAX - digit) / 10 ? UINT64_MAX : n * 10 + digit;
  }
  return n;
}

// What a Range header asks of a file of `size` bytes.
struct byteRange {
  enum { whole, part, beyond } kind = whole;
  std::uint64_t first = 0, length = 0;
};

// One byte range is answered as asked (a suffix "-n" names the last n bytes, an open "a-" the rest);
// one that starts at or after the end cannot be. Several ranges get the whole file, as HTTP allows,
// and so does anything that is not one byte range, or an empty file, where no range can be shown.
byteRange askedRange(std::string_view header, std::uint64_t size) {
  constexpr std::string_view unit = "bytes=";
  if (size == 0 || toLower(std::string(header.substr(0, unit.size()))) != unit) return {};
  const std::string range = trimSpace(std::string(header.substr(unit.size())));
  const auto dash = range.find('-');
  if (dash == std::string::npos || range.find(',') != std::string::npos) return {};
  const auto first = decimal(std::string_view(range).substr(0, dash));
  const auto last = decimal(std::string_view(range).substr(dash + 1));
  if (!first && dash != 0) return {};
  if (!last && dash + 1 != range.size()) return {};
  if (!first) {
    if (!last) return {};
    if (*last == 0) return {byteRange::beyond};
    const std::uint64_t n = std::min(*last, size);
    return {byteRange::part, size - n, n};
  }
  if (last && *last < *first) return {};
  if (*first >= size) return {byteRange::beyond};
  const std::uint64_t end = last ? std::min(*last, size - 1) : size - 1;
  return {byteRange::part, *first, end - *first + 1};
}

// Answers with a picked file, the one picked and nothing else put under its path since: whole or the
// range asked, with its modification time for the page's cache checks. Read from the one handle that
// was checked, so nothing swapped in after the check is served either.
void serveFile(const httplib::Request& req, httplib::Response& res, const pickedFile& picked) {
  auto opened = regularFile::open(picked.path);
  if (!opened || opened->identity() != picked.identity) return plainText(res, 404, "not found\n");
  auto file = std::make_shared<regularFile>(std::move(*opened));
  const std::uint64_t size = file->size();
  res.set_header("Last-Modified", httpDate(file->modified()));
  res.set_header("Accept-Ranges", "bytes");
  if (auto since = parseHttpDate(req.get_header_value("If-Modified-Since"));
      since && file->modified() <= *since) {
    res.status = 304;
    return;
  }
  char head[16];
  const std::string type =
      fileType(u8path(picked.path), std::string_view(head, file->readAt(0, head, sizeof head)));
  const byteRange r = askedRange(req.get_header_value("Range"), size);
  if (r.kind == byteRange::beyond) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  std::uint64_t first = 0, length = size;
  res.status = 200;
  if (r.kind == byteRange::part) {
    first = r.first;
    length = r.length;
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                        std::to_string(first + length - 1) + "/" + std::to_string(size));
  }
  if (length == 0) return res.set_content("", type);
  res.set_content_provider(
      static_cast<size_t>(length), type, [file, first](size_t offset, size_t want, httplib::DataSink& sink) {
        char buf[65536];
        const std::size_t n = file->readAt(first + offset, buf, std::min(want, sizeof buf));
        return n > 0 && sink.write(buf, n);
      });
}

}  // namespace

captureServer::~captureServer() {
  gcStop();
  shutdown();
}

result<> captureServer::gcServe(const limits& l) {
  return start(l);
}

void captureServer::addRoutes(impl& p) {
  const auto gc = [this](const httplib::Request& req, httplib::Response& res) {
    if (prologue(req, res, true, [this](const std::string& origin) { return allows(origin); })) return;
    std::shared_ptr<gcSession> session = current();
    // One reader at a time: a second would take chunks of the first one's stream.
    if (!session || !sameToken(offeredToken(req), session->token) || session->reading.exchange(true))
      return refuse(res);
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "video/h264",
        [session, buf = std::make_shared<std::vector<char>>(65536)](size_t, httplib::DataSink& sink) {
          const std::size_t n = session->read(buf->data(), buf->size());
          if (n == 0) {
            sink.done();
            return true;
          }
          return sink.write(buf->data(), n);
        },
        [session](bool) { session->reading = false; });
  };
  p.server.Get("/gc", gc);
  p.server.Options("/gc", gc);

  const auto pf = [this](const httplib::Request& req, httplib::Response& res) {
    if (prologue(req, res, false, [this](const std::string& origin) { return allows(origin); })) return;
    const std::string offered = offeredToken(req);
    const std::optional<pickedFile> picked = takePicked(offered);
    if (!picked || trimSpace(offered).empty()) return refuse(res);
    res.set_header("Cache-Control", "no-store");
    serveFile(req, res, *picked);
  };
  p.server.Get("/pf", pf);
  p.server.Options("/pf", pf);
}

namespace {

// The table's key for a token: its digest, so that how long a lookup takes tells nothing of how near
// an offered token came to a stored one.
std::string pickedKey(const std::string& token) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

}  // namespace

result<std::uint64_t> captureServer::addPicked(const std::string& token, const std::string& path) {
  auto file = regularFile::open(path);
  if (!file) return fail(file.error());
  std::string key = pickedKey(token);
  std::lock_guard lock(pickedMu_);
  picked_[std::move(key)] = {token, pickedFile{path, file->identity()}};
  return file->size();
}

std::optional<pickedFile> captureServer::takePicked(const std::string& token) {
  const std::string key = pickedKey(token);
  std::lock_guard lock(pickedMu_);
  auto it = picked_.find(key);
  if (it == picked_.end()) return std::nullopt;
  auto [stored, file] = std::move(it->second);
  picked_.erase(it);
  if (!sameToken(token, stored)) return std::nullopt;
  return file;
}

void captureServer::forgetPicked() {
  std::lock_guard lock(pickedMu_);
  picked_.clear();
}

}  // namespace talvorn
