#include "capture/loopback/streams.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <list>
#include <thread>
#include <vector>

#include "base/fspath.h"
#include "base/regularfile.h"
#include "base/text.h"
#include "capture/loopback/sockets.h"

namespace talvorn {
namespace fs = std::filesystem;

result<std::string> newToken() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return fail("no secure random source");
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool sameToken(std::string_view offered, std::string_view token) {
  if (offered.size() != token.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(offered[i] ^ token[i]);
  return diff == 0;
}

bool paSession::push(std::string packet) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    if (data_.size() == 64) return true;
    data_.push_back(std::move(packet));
  }
  cv_.notify_all();
  return true;
}

std::optional<std::string> paSession::next(const std::function<bool()>& gone) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopped_) return std::nullopt;
    if (!data_.empty()) {
      std::string p = std::move(data_.front());
      data_.pop_front();
      return p;
    }
    if (gone()) return std::nullopt;
    // The page's going away is seen by polling: its connection gives no signal of its own.
    cv_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

void paSession::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool paSession::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

namespace {

// A connection's place among those served. It is `reading` while its request has not fully come,
// `serving` from then to the end of the answer, and `given` once a newcomer took it: the connection's
// reads and writes then fail, and its thread ends within a slice.
struct place {
  enum : int { reading, serving, given };
  std::atomic<int> state{reading};
  // From reading to serving; false when the place was given up first.
  bool serve() {
    int s = reading;
    return state.compare_exchange_strong(s, serving);
  }
  // Back to reading, for the connection's next request; false when the place was given up.
  bool read() {
    int s = serving;
    state.compare_exchange_strong(s, reading);
    return s != given;
  }
  bool gone() const { return state == given; }
};

// The place of the connection this thread serves; none on the accepting thread, which only closes a
// connection that found no place.
thread_local std::shared_ptr<place> ownPlace;

// A thread per connection, at most `cap` places at once. A stream lasts as long as its capture, so a
// fixed small pool would let long streams starve the rest, and a queue of waiting connections would
// grow without bound. When every place is taken, the oldest connection still reading its request gives
// its place up to the newcomer: a client that trickles a request (or idles between requests) holds
// nothing that another needs. When every place is answering, the newcomer is closed at once.
class threadPerConnection final : public httplib::TaskQueue {
 public:
  explicit threadPerConnection(std::size_t cap) : cap_(cap) {}
  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    reap();
    // Threads of given-up places end within a slice; the bound holds against a flood of newcomers.
    if (threads_.size() >= 2 * cap_ || (places_.size() >= cap_ && !giveUpOldestReader())) {
      lock.unlock();
      fn();  // finds no place and only closes the socket
      return;
    }
    auto p = std::make_shared<place>();
    places_.push_back(p);
    threads_.emplace_back([this, p, fn = std::move(fn)] {
      ownPlace = p;
      fn();
      ownPlace.reset();
      std::lock_guard done(mu_);
      places_.remove(p);
      finished_.push_back(std::this_thread::get_id());
    });
  }
  void shutdown() override {
    std::list<std::thread> all;
    {
      std::lock_guard lock(mu_);
      all.swap(threads_);
      finished_.clear();
    }
    for (auto& t : all) t.join();
  }

 private:
  // Joins the threads that have finished their connection.
  void reap() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto done = std::find(finished_.begin(), finished_.end(), it->get_id());
      if (done == finished_.end()) {
        ++it;
        continue;
      }
      finished_.erase(done);
      it->join();
      it = threads_.erase(it);
    }
  }
  bool giveUpOldestReader() {
    for (auto it = places_.begin(); it != places_.end(); ++it) {
      int s = place::reading;
      if (!(*it)->state.compare_exchange_strong(s, place::given)) continue;
      places_.erase(it);
      return true;
    }
    return false;
  }

  std::mutex mu_;
  const std::size_t cap_;
  std::list<std::shared_ptr<place>> places_;  // oldest first
  std::list<std::thread> threads_;
  std::vector<std::thread::id> finished_;
};

// One accepted connection. Reading a request is bounded in time and size; waits are cut into short
// slices so that every call ends soon after the server stops or the connection's place is given up.
class connection final : public httplib::Stream {
 public:
  connection(sock::handle s, const std::atomic<bool>& stopping, place& at)
      : s_(s), stopping_(stopping), place_(at) {}

  // Starts the budget of the next request: all of it (request line, headers, body) must arrive within
  // `time` and `bytes`. A stream then only writes, so the budget never cuts one short. False when the
  // connection's place was given up.
  bool expectRequest(std::chrono::milliseconds time, std::size_t bytes) {
    deadline_ = std::chrono::steady_clock::now() + time;
    budget_ = bytes;
    return place_.read();
  }

  bool is_readable() const override { return sock::readable(s_, 0); }
  // Only a gone peer or a stop ends a stream: a reader that is merely slow keeps it.
  bool is_writable() const override { return !stopping_ && !place_.gone() && !sock::peerGone(s_); }

  // The library reads a request a byte at a time; those come from a buffer, not a system call each.
  ssize_t read(char* ptr, size_t size) override {
    if (at_ == end_) {
      const std::ptrdiff_t n = fill();
      if (n <= 0) return n;
    }
    const size_t n = std::min(size, end_ - at_);
    std::copy_n(buf_ + at_, n, ptr);
    at_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t done = 0;
    while (done < size) {
      if (stopping_ || place_.gone()) return -1;
      if (!sock::writable(s_, slice)) continue;
      const std::ptrdiff_t n = sock::send(s_, ptr + done, size - done);
      if (n == sock::wouldBlock) continue;
      if (n < 0) return -1;
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sock::address(s_, false, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override { sock::address(s_, true, ip, port); }
  socket_t socket() const override { return static_cast<socket_t>(s_); }

 private:
  static constexpr int slice = 100;  // ms
  const sock::handle s_;
  const std::atomic<bool>& stopping_;
  place& place_;
  // Receives what is there, within the request's time and size budget.
  std::ptrdiff_t fill() {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      if (stopping_ || place_.gone() || left.count() <= 0 || budget_ == 0) return -1;
      if (!sock::readable(s_, static_cast<int>(std::min<std::int64_t>(left.count(), slice)))) continue;
      const std::ptrdiff_t n = sock::receive(s_, buf_, std::min(sizeof buf_, budget_));
      if (n == sock::wouldBlock) continue;
      if (n > 0) {
        budget_ -= static_cast<size_t>(n);
        at_ = 0;
        end_ = static_cast<size_t>(n);
      }
      return n;
    }
  }

  std::chrono::steady_clock::time_point deadline_;
  std::size_t budget_ = 0;
  char buf_[4096];
  std::size_t at_ = 0, end_ = 0;
};

// The library's server, its connections read through `connection`.
class streamServer final : public httplib::Server {
 public:
  explicit streamServer(const loopbackServer::limits& l) : limits_(l) {
    const std::size_t cap = l.connections;
    new_task_queue = [cap] { return new threadPerConnection(cap); };
  }
  std::atomic<bool> stopping{false};

 private:
  bool process_and_close_socket(socket_t s) override {
    const auto h = static_cast<sock::handle>(s);
    if (ownPlace) {
      sock::nonBlocking(h);
      connection c(h, stopping, *ownPlace);
      // Requests on one connection are served one after another; one that could not be read (too
      // slow, too large, malformed) ends the connection, as its rest cannot be trusted to frame one.
      for (bool closed = false;
           !closed && !stopping && c.expectRequest(limits_.headerTime, limits_.headerBytes);) {
        bool read = false;
        // The routes answer ranges themselves: the library's own cutting gets ranges beyond the
        // end and several ranges wrong.
        const auto setup = [&read](httplib::Request& req) {
          read = true;
          req.ranges.clear();
        };
        if (!process_request(c, false, closed, setup) || !read) break;
      }
    }
    sock::close(h);
    return true;
  }

  const loopbackServer::limits limits_;
};

void plainText(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

void refuse(httplib::Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  plainText(res, 403, "no\n");
}

// The headers every answer of a route carries, and the answers that need no token: a preflight (204)
// and a request from a page that may not read this server (the refusal, before the token is looked
// at). True when the request is answered now.
bool prologue(const httplib::Request& req, httplib::Response& res, bool allowHeaders,
              const std::function<bool(const std::string&)>& allows) {
  res.set_header("Vary", "Origin");
  const bool preflight = req.method == "OPTIONS";
  if (req.has_header("Origin")) {
    const std::string origin = req.get_header_value("Origin");
    if (req.get_header_value_count("Origin") != 1 || !allows(origin)) {
      refuse(res);
      return true;
    }
    res.set_header("Access-Control-Allow-Origin", origin);
    if (allowHeaders) res.set_header("Access-Control-Allow-Headers", "*");
    if (preflight) res.set_header("Access-Control-Allow-Private-Network", "true");
  }
  if (!preflight) return false;
  res.status = 204;
  return true;
}

// The offered token: the first value of `k`, empty when there is none.
std::string offeredToken(const httplib::Request& req) {
  return req.get_param_value("k");
}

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

std::string hostOf(int port) {
  return "127.0.0.1:" + std::to_string(port);
}

}  // namespace

struct loopbackServer::impl {
  explicit impl(const limits& l) : server(l) {}
  streamServer server;
  std::thread thread;
  std::atomic<bool> ended{false};
  std::string host;  // the one Host header served: "127.0.0.1:<port>"
};

loopbackServer::loopbackServer() = default;

std::string loopbackServer::address(std::string_view route, std::string_view token) const {
  return "http://" + hostOf(port_) + std::string(route) + "?k=" + std::string(token);
}

loopbackServer::~loopbackServer() {
  shutdown();
}

void loopbackServer::allowOrigin(std::function<bool(const std::string& origin)> allowed) {
  auto fresh =
      allowed ? std::make_shared<const std::function<bool(const std::string&)>>(std::move(allowed)) : nullptr;
  std::lock_guard lock(originMu_);
  allowed_ = std::move(fresh);
}

bool loopbackServer::allows(const std::string& origin) const {
  std::shared_ptr<const std::function<bool(const std::string&)>> allowed;
  {
    std::lock_guard lock(originMu_);
    allowed = allowed_;
  }
  // Asked outside the lock: the answer may take the owner's own lock.
  return allowed && (*allowed)(origin);
}

void loopbackServer::shutdown() {
  std::lock_guard lock(startMu_);
  if (!p_) return;
  p_->server.stopping = true;
  p_->server.stop();
  p_->thread.join();
  p_.reset();
}

result<> loopbackServer::start(const limits& l) {
  std::lock_guard lock(startMu_);
  if (p_) return {};
  auto fresh = std::make_unique<impl>(l);
  httplib::Server& s = fresh->server;
  s.set_payload_max_length(0);  // the routes take no body
  // Live media goes out as it comes: a chunk's small pieces must not wait for the previous one's ACK.
  s.set_tcp_nodelay(true);

  // Only the page's own address reaches the routes: a name that merely resolves to loopback does not.
  const impl* self = fresh.get();
  s.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    // A connection whose place went to a newcomer while its request came in is not answered (its
    // writes fail): the newcomer may already use the place.
    if (ownPlace->serve() && req.get_header_value_count("Host") == 1 &&
        req.get_header_value("Host") == self->host)
      return httplib::Server::HandlerResponse::Unhandled;
    refuse(res);
    return httplib::Server::HandlerResponse::Handled;
  });
  s.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (res.status != 404) return httplib::Server::HandlerResponse::Unhandled;
        plainText(res, 404, "not found\n");
        return httplib::Server::HandlerResponse::Handled;
      }));
  addRoutes(*fresh);

  const int port = s.bind_to_any_port("127.0.0.1");
  if (port <= 0) return fail("cannot listen on 127.0.0.1: " + sock::lastError());
  fresh->host = hostOf(port);
  fresh->thread = std::thread([p = fresh.get()] {
    p->server.listen_after_bind();
    p->ended = true;
  });
  // The library's stop does nothing until its loop runs: a stop that came sooner would leave the
  // thread waiting for a connection for good.
  while (!fresh->server.is_running() && !fresh->ended)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  p_ = std::move(fresh);
  port_ = port;
  return {};
}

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

audioServer::~audioServer() {
  paStop();
  shutdown();
}

result<> audioServer::paServe(const limits& l) {
  return start(l);
}

void audioServer::addRoutes(impl& p) {
  const auto pa = [this](const httplib::Request& req, httplib::Response& res) {
    if (prologue(req, res, true, [this](const std::string& origin) { return allows(origin); })) return;
    std::shared_ptr<paSession> session = current();
    if (!session || !sameToken(offeredToken(req), session->token)) return refuse(res);
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider("application/octet-stream", [session](size_t, httplib::DataSink& sink) {
      auto packet = session->next([&sink] { return !sink.is_writable(); });
      if (!packet) {
        sink.done();
        return true;
      }
      return sink.write(packet->data(), packet->size());
    });
  };
  p.server.Get("/pa", pa);
  p.server.Options("/pa", pa);
}

}  // namespace talvorn
