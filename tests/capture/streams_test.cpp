/*
 * Drives the loopback stream servers over real sockets. It covers token checks, the audio packet
 * queue, and the capture server's encoder stream route (/gc) and picked-file route (/pf). Tests
 * build raw HTTP/1.1 requests with request(), send them on a conn, and parse() everything read
 * until the server closes into a reply. fakeEncoder feeds a gcSession through a condition
 * variable, so a test decides when stream bytes appear and when the stream ends. The CaptureServer
 * fixture starts a server that allows one origin before each test, and subclasses override
 * limits() to cap places and header time.
 */
#include "capture/loopback/streams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fspath.h"
#include "client.h"

namespace talvorn {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// When newToken fails, EXPECT_TRUE marks the test failed but the function still returns an empty
// string, so the caller never dereferences an error result.
std::string freshToken() {
  auto t = newToken();
  EXPECT_TRUE(t.ok());
  return t.ok() ? *t : std::string();
}

// A client connection; reads give up after a generous time so that a fault fails instead of hanging.
class conn {
 public:
  // s_ holds test::noSocket when connecting failed; ok() and the destructor both test for it.
  explicit conn(int port) : s_(test::connectTo(port)) {}
  ~conn() {
    if (s_ != test::noSocket) sock::close(s_);
  }
  bool ok() const { return s_ != test::noSocket; }
  bool send(std::string_view data) {
    // A socket send may take only part of the data, so the loop resends the rest. A result of zero
    // or less returns false, which the trickling and flooding threads use to learn they were cut
    // off.
    while (!data.empty()) {
      const auto n = sock::send(s_, data.data(), data.size());
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until `done` holds for what came, the server closes, or 10 s pass; what came.
  std::string readUntil(const std::function<bool(const std::string&)>& done) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done(got_) && !closed_ && std::chrono::steady_clock::now() < end) {
      if (!sock::readable(s_, 100)) continue;
      char buf[65536];
      const auto n = sock::receive(s_, buf, sizeof buf);
      // wouldBlock only means no data yet and the loop goes on; any other zero or negative count
      // marks the connection closed, which stops this and every later readUntil.
      if (n <= 0)
        closed_ = n != sock::wouldBlock;
      else
        got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  // Whether the server has closed the connection, without waiting.
  bool gone() const { return sock::peerGone(s_); }
  // Whether the server closed the connection within 10 s.
  bool closedByServer() {
    // A predicate that never holds makes readUntil run to close or the 10 s deadline; closed_ then
    // tells which came first.
    readUntil([](const std::string&) { return false; });
    return closed_;
  }

 private:
  sock::handle s_;
  std::string got_;
  bool closed_ = false;
};

struct reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // de-chunked
  // header() gives an empty string for an absent name, so tests that must tell absent from empty
  // use has().
  bool has(const std::string& name) const { return headers.count(name) != 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Parses one response: status, lower-cased headers and a body, de-chunked when Transfer-Encoding
// is chunked. Without a blank line, or with under 12 bytes, it returns status 0 and no headers.
reply parse(const std::string& raw) {
  reply r;
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return r;
  // The status digits sit at offsets 9 to 11: in "HTTP/1.1 403 Forbidden" they give 403.
  r.status = std::stoi(raw.substr(9, 3));
  // Header lines start after the status line. A value is taken from two bytes past the first
  // colon, which assumes one space, and a repeated name keeps only its last value.
  for (size_t at = raw.find("\r\n") + 2; at < end;) {
    const size_t eol = raw.find("\r\n", at);
    const std::string line = raw.substr(at, eol - at);
    std::string name = line.substr(0, line.find(':'));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = line.substr(line.find(':') + 2);
    at = eol + 2;
  }
  std::string rest = raw.substr(end + 4);
  if (r.header("transfer-encoding") != "chunked") {
    r.body = rest;
    return r;
  }
  // Each chunk is a hex size line, the data and a CRLF. "5\r\nhello\r\n0\r\n\r\n" adds "hello"
  // while `at` moves from 0 to 10, then reads size 0 and stops.
  for (size_t at = 0; at < rest.size();) {
    const size_t eol = rest.find("\r\n", at);
    const size_t n = std::stoul(rest.substr(at, eol - at), nullptr, 16);
    r.body += rest.substr(eol + 2, n);
    at = eol + 2 + n + 2;
    if (n == 0) break;
  }
  return r;
}

// Connection: close makes the server end the connection after one answer, which fetch relies on to
// know the reply is whole. `extra` must end in CRLF itself; the last CRLF closes the header block.
std::string request(int port, const std::string& target, const std::string& method = "GET",
                    const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\n" + extra + "\r\n";
}

// One request on a connection of its own, read to the server's close.
reply fetch(int port, const std::string& raw) {
  // The conn is closed when fetch returns, after the reply was read to the server's close.
  conn c(port);
  EXPECT_TRUE(c.ok());
  c.send(raw);
  return parse(c.readUntil([](const std::string&) { return false; }));
}

// An encoder stand-in: bytes written by the test come out of the session in order; stopping it ends
// the stream as a killed encoder's closed pipe would.
class fakeEncoder {
 public:
  void write(const std::string& bytes) {
    std::lock_guard lock(mu_);
    pending_ += bytes;
    cv_.notify_all();
  }
  void end() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  // The read callback blocks until bytes are pending or end() was called. It hands out up to n
  // pending bytes in order, and 0 once ended with nothing left. Both callbacks capture `this`, so
  // the fakeEncoder must outlive every session it made.
  std::shared_ptr<gcSession> session(const std::string& token) {
    return std::make_shared<gcSession>(
        token,
        [this](char* buf, std::size_t n) {
          std::unique_lock lock(mu_);
          // The predicate covers spurious wakeups. Bytes written before end() are still drained
          // before a read returns 0.
          cv_.wait(lock, [this] { return !pending_.empty() || ended_; });
          n = std::min(n, pending_.size());
          pending_.copy(buf, n);
          pending_.erase(0, n);
          return n;
        },
        [this] { end(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Written but not yet read; shared by write() and the read callback, always under mu_.
  std::string pending_;
  bool ended_ = false;
};

TEST(StreamTokens, AreFreshLowerHexAndComparedWhole) {
  const std::string a = freshToken(), b = freshToken();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_TRUE(sameToken(a, a));
  // sameToken must refuse an empty offer, a 31-character prefix, one with an extra character, and
  // one whose last character is not hex.
  for (const std::string& offered : {std::string(), a.substr(0, 31), a + "0", a.substr(0, 31) + "g"})
    EXPECT_FALSE(sameToken(offered, a)) << offered;
}

TEST(AudioSession, KeepsTheFirst64PacketsAndEndsWhenStopped) {
  paSession s("t");
  // push reports true for all 70 packets even though only 64 are kept.
  for (int i = 0; i < 70; ++i) EXPECT_TRUE(s.push(std::to_string(i)));
  for (int i = 0; i < 64; ++i) EXPECT_EQ(s.next([] { return false; }), std::to_string(i));
  EXPECT_TRUE(s.push("70"));
  // After draining 0 to 63, the next packet out is 70: packets past the queue's capacity were
  // dropped, not swapped for older ones.
  EXPECT_EQ(s.next([] { return false; }), "70") << "packets 64 to 69 were dropped";
  s.stop();
  // Once stopped, push refuses and next gives nullopt.
  EXPECT_FALSE(s.push("late"));
  EXPECT_EQ(s.next([] { return false; }), std::nullopt);
}

// The page allowed to read the servers' answers, and the header its fetches carry.
const std::string page = "https://talvorn.example";
// Ends in CRLF so it can be passed as request()'s extra headers.
const std::string fromPage = "Origin: " + page + "\r\n";

// A folder of its own for a test's files, removed with it.
struct tempDir {
  tempDir() { fs::create_directories(path); }
  ~tempDir() { fs::remove_all(path); }
  fs::path operator/(const std::string& name) const { return path / name; }
  // Initialised before the constructor body runs, so create_directories sees it. The fresh token
  // keeps each folder apart.
  const fs::path path = fs::temp_directory_path() / ("talvorn-pf-" + freshToken());
};

class CaptureServer : public ::testing::Test {
 protected:
  // Only the exact page origin is allowed. limits() is virtual and called here rather than in a
  // constructor, so CappedCaptureServer's override takes effect.
  void SetUp() override {
    server.allowOrigin([](const std::string& origin) { return origin == page; });
    ASSERT_TRUE(server.gcServe(limits()).ok());
    port = server.port();
  }
  virtual loopbackServer::limits limits() { return {}; }
  // Before the server: its stream threads read from the encoder until the server is gone.
  fakeEncoder encoder;
  captureServer server;
  int port = 0;
};

TEST_F(CaptureServer, KeepsItsPortAndRefusesEveryRequestWithoutTheRightHostOrToken) {
  // A second gcServe must succeed and keep the first port.
  ASSERT_TRUE(server.gcServe().ok());
  EXPECT_EQ(server.port(), port);
  const std::string token = freshToken();
  server.publish(encoder.session(token));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string otherPort = "Host: 127.0.0.1:" + std::to_string(port + 1) + "\r\n";
  // Each from the allowed page: the route's refusals still let it read why.
  struct {
    // cors tells whether the 403 still carries the page's allow-origin. Host refusals do not:
    // wrong name, wrong port, two Host lines, none. Token refusals on a good host do, and so does
    // a stream token offered to /pf.
    std::string raw;
    bool cors;
  } cases[] = {
      {"GET /gc?k=" + token + " HTTP/1.1\r\nHost: rebound.example:" + std::to_string(port) + "\r\n" +
           fromPage + "Connection: close\r\n\r\n",
       false},
      {"GET /gc?k=" + token + " HTTP/1.1\r\n" + otherPort + fromPage + "Connection: close\r\n\r\n", false},
      {"GET /gc?k=" + token + " HTTP/1.1\r\n" + host + "Host: rebound.example\r\n" + fromPage +
           "Connection: close\r\n\r\n",
       false},
      {"GET /gc?k=" + token + " HTTP/1.1\r\n" + fromPage + "Connection: close\r\n\r\n", false},
      {"GET /gc HTTP/1.1\r\n" + host + fromPage + "Connection: close\r\n\r\n", true},
      {"GET /gc?k=" + token.substr(1) + " HTTP/1.1\r\n" + host + fromPage + "Connection: close\r\n\r\n",
       true},
      {"GET /gc?k=" + freshToken() + " HTTP/1.1\r\n" + host + fromPage + "Connection: close\r\n\r\n", true},
      {"GET /pf?k=" + token + " HTTP/1.1\r\n" + host + fromPage +
           "Range: bytes=0-0\r\nConnection: close\r\n\r\n",
       true},
  };
  for (const auto& c : cases) {
    const reply r = fetch(port, c.raw);
    EXPECT_EQ(r.status, 403) << c.raw;
    EXPECT_EQ(r.body, "no\n") << c.raw;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.raw;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.raw;
    EXPECT_EQ(r.header("access-control-allow-origin"), c.cors ? page : "") << c.raw;
  }
  // An unknown path gets 404 with no CORS header at all.
  const reply unknown = fetch(port, request(port, "/gcx?k=" + token));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "not found\n");
  EXPECT_FALSE(unknown.has("access-control-allow-origin"));
}

TEST_F(CaptureServer, AnswersThePagesPreflightsWithoutAToken) {
  // A preflight needs no token, and the query string does not change the route. Only /gc answers
  // with access-control-allow-headers.
  for (const auto& [path, allowHeaders] : {std::pair{"/gc", true}, {"/pf", false}, {"/gc?k=x", true}}) {
    const reply r = fetch(port, request(port, path, "OPTIONS", fromPage));
    EXPECT_EQ(r.status, 204) << path;
    EXPECT_EQ(r.header("access-control-allow-origin"), page) << path;
    EXPECT_EQ(r.header("vary"), "Origin") << path;
    EXPECT_EQ(r.header("access-control-allow-private-network"), "true") << path;
    EXPECT_EQ(r.has("access-control-allow-headers"), allowHeaders) << path;
  }
}

TEST_F(CaptureServer, LetsOnlyTheAllowedPageReadAndRefusesOthersBeforeTheirToken) {
  const tempDir dir;
  std::ofstream(dir / "clip.webm", std::ios::binary) << "0123456789";
  const std::string fileToken = freshToken(), streamToken = freshToken();
  ASSERT_TRUE(server.addPicked(fileToken, u8str(dir / "clip.webm")).ok());
  server.publish(encoder.session(streamToken));
  // Foreign origins: another site, the null origin, a host with the page's name as prefix, the
  // page over plain http, and a second Origin header that is foreign. Each gets 403 without CORS
  // headers on both routes and on the preflight.
  const std::string foreign[] = {"Origin: https://elsewhere.example\r\n", "Origin: null\r\n",
                                 "Origin: " + page + ".elsewhere.example\r\n",
                                 "Origin: http://talvorn.example\r\n",
                                 fromPage + "Origin: https://elsewhere.example\r\n"};
  for (const std::string& origin : foreign) {
    for (const auto& [target, method] :
         {std::pair{"/pf?k=" + fileToken, "GET"}, {"/gc?k=" + streamToken, "GET"}, {"/gc", "OPTIONS"}}) {
      const reply r = fetch(port, request(port, target, method, origin));
      EXPECT_EQ(r.status, 403) << origin << method << target;
      EXPECT_FALSE(r.has("access-control-allow-origin")) << origin << target;
      EXPECT_FALSE(r.has("access-control-allow-private-network")) << origin << target;
    }
  }
  // Nothing was spent or taken by them: the stream has no reader and the page gets the file.
  EXPECT_FALSE(server.current()->reading);
  // The single-use file token still works, so the refused requests did not spend it.
  const reply r = fetch(port, request(port, "/pf?k=" + fileToken, "GET", fromPage));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "0123456789");
  EXPECT_EQ(r.header("access-control-allow-origin"), page);
  EXPECT_EQ(r.header("vary"), "Origin");
  // Only preflights carry the private-network header.
  EXPECT_FALSE(r.has("access-control-allow-private-network"));

  // A media element's request has no Origin: served, and readable by no page.
  const std::string media = freshToken();
  ASSERT_TRUE(server.addPicked(media, u8str(dir / "clip.webm")).ok());
  const reply plain = fetch(port, request(port, "/pf?k=" + media));
  EXPECT_EQ(plain.body, "0123456789");
  EXPECT_FALSE(plain.has("access-control-allow-origin"));

  // Until an origin is allowed, none is.
  captureServer fresh;
  ASSERT_TRUE(fresh.gcServe().ok());
  EXPECT_EQ(fetch(fresh.port(), request(fresh.port(), "/gc", "OPTIONS", fromPage)).status, 403);
}

TEST_F(CaptureServer, StreamsTheEncoderInOrderToOneReaderUntilStopped) {
  const std::string token = freshToken();
  server.publish(encoder.session(token));
  conn reader(port);
  reader.send(request(port, "/gc?k=" + token, "GET", fromPage));
  std::string sent;
  for (int i = 0; i < 3000; ++i) sent += "frame " + std::to_string(i) + ";";
  // Only 10 bytes go out first, so the reader's answer has begun before a second reader is tried.
  encoder.write(sent.substr(0, 10));
  reader.readUntil([](const std::string& got) { return got.find("frame") != std::string::npos; });

  // A second reader would take chunks of the first one's stream.
  const reply second = fetch(port, request(port, "/gc?k=" + token));
  EXPECT_EQ(second.status, 403);

  // Writes the rest in 777-byte slices from another thread while the main thread reads; the slices
  // cut frames at arbitrary points. gcStop then ends the stream and so the reader's response.
  std::thread producer([&] {
    for (size_t at = 10; at < sent.size(); at += 777) encoder.write(sent.substr(at, 777));
    server.gcStop();
  });
  // Read to the close; the de-chunked body must equal every byte written, in order.
  const reply r = parse(reader.readUntil([](const std::string&) { return false; }));
  producer.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "video/h264");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.header("access-control-allow-headers"), "*");
  EXPECT_EQ(r.body, sent);
  EXPECT_EQ(fetch(port, request(port, "/gc?k=" + token)).status, 403);  // the slot is empty now
}

TEST_F(CaptureServer, ServesAPickedFileOnceWithRangesAndCacheChecks) {
  const tempDir dir;
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "0123456789";
  std::ofstream(dir / "clip.webm", std::ios::binary) << "0123456789";
  std::ofstream(dir / "noext", std::ios::binary) << png;
  std::ofstream(dir / "empty.ogg", std::ios::binary).close();
  // Each row holds the picked file, the Range header (empty for none), the expected status, body
  // and content-range.
  struct {
    std::string file, range;
    int status;
    std::string body, contentRange;
  } cases[] = {
      {"clip.webm", "", 200, "0123456789", ""},
      {"noext", "", 200, png, ""},
      {"clip.webm", "bytes=2-5", 206, "2345", "bytes 2-5/10"},
      {"clip.webm", "bytes=7-", 206, "789", "bytes 7-9/10"},
      {"clip.webm", "bytes=-3", 206, "789", "bytes 7-9/10"},
      {"clip.webm", "bytes=-30", 206, "0123456789", "bytes 0-9/10"},
      {"clip.webm", "bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"clip.webm", "bytes=9-9", 206, "9", "bytes 9-9/10"},
      {"clip.webm", "bytes=10-", 416, "", "bytes */10"},
      {"clip.webm", "bytes=20-30", 416, "", "bytes */10"},
      {"clip.webm", "bytes=-0", 416, "", "bytes */10"},
      // Several ranges: the whole file, as HTTP allows.
      {"clip.webm", "bytes=0-1,4-5", 200, "0123456789", ""},
      {"clip.webm", "bytes=0-1, 20-", 200, "0123456789", ""},
      {"empty.ogg", "bytes=0-", 200, "", ""},
  };
  for (const auto& c : cases) {
    const std::string token = freshToken();
    ASSERT_TRUE(server.addPicked(token, u8str(dir / c.file)).ok());
    const std::string extra = c.range.empty() ? "" : "Range: " + c.range + "\r\n";
    const reply r = fetch(port, request(port, "/pf?k=" + token, "GET", extra));
    EXPECT_EQ(r.status, c.status) << c.file << c.range;
    EXPECT_EQ(r.body, c.body) << c.file << c.range;
    // Holds for 416 and the empty file too, where the length is 0.
    EXPECT_EQ(r.header("content-length"), std::to_string(c.body.size())) << c.file << c.range;
    EXPECT_EQ(r.header("content-range"), c.contentRange) << c.file << c.range;
    EXPECT_EQ(r.header("accept-ranges"), "bytes");
    // 29 is the length of an HTTP date such as "Fri, 01 Jan 2100 00:00:00 GMT".
    EXPECT_EQ(r.header("last-modified").size(), 29u) << c.file << c.range;
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_FALSE(r.has("access-control-allow-headers"));
    // noext has no extension yet must be image/png, so its type comes from the PNG signature at
    // its start.
    if (c.status != 416) {
      EXPECT_EQ(r.header("content-type"), c.file == "noext"       ? "image/png"
                                          : c.file == "empty.ogg" ? "audio/ogg"
                                                                  : "video/webm");
    }
    // Spent by the first request, whatever it was.
    EXPECT_EQ(fetch(port, request(port, "/pf?k=" + token, "GET", "Range: bytes=0-1\r\n")).status, 403);
  }
  const std::string token = freshToken();
  ASSERT_TRUE(server.addPicked(token, u8str(dir / "clip.webm")).ok());
  // A file unchanged since the given future date is answered with 304.
  EXPECT_EQ(fetch(port, request(port, "/pf?k=" + token, "GET",
                                "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n"))
                .status,
            304);
  // addPicked accepts an empty or a blank token, yet a request whose key is empty or a single
  // space (sent as %20) is refused.
  for (const std::string blank : {"", " "}) {
    ASSERT_TRUE(server.addPicked(blank, u8str(dir / "clip.webm")).ok());
    EXPECT_EQ(fetch(port, request(port, "/pf?k=" + std::string(blank.empty() ? "" : "%20"))).status, 403);
  }
  // Dropped when the page that picked them goes.
  const std::string forgotten = freshToken();
  ASSERT_TRUE(server.addPicked(forgotten, u8str(dir / "clip.webm")).ok());
  server.forgetPicked();
  EXPECT_EQ(fetch(port, request(port, "/pf?k=" + forgotten)).status, 403);
}

TEST_F(CaptureServer, ServesOnlyTheFilePickedNotWhatWasPutUnderItsPathSince) {
  const tempDir dir;
  fs::create_directories(dir / "folder");
  fs::create_directories(dir / "elsewhere");
  for (const std::string name : {"replaced.mp3", "removed.mp3", "kept.mp3", "linked.mp3", "folder/song.mp3"})
    std::ofstream(dir / name, std::ios::binary) << "song";
  std::ofstream(dir / "secret", std::ios::binary) << "secret";
  std::ofstream(dir / "elsewhere" / "song.mp3", std::ios::binary) << "secret";
  const auto pick = [&](const std::string& name) {
    const std::string token = freshToken();
    EXPECT_TRUE(server.addPicked(token, u8str(dir / name)).ok()) << name;
    return token;
  };
  const auto get = [&](const std::string& token) { return fetch(port, request(port, "/pf?k=" + token)); };

  // After picking, replaced.mp3 is swapped for another file by rename and removed.mp3 is deleted.
  // Both must then give 404, while the untouched kept.mp3 is still served.
  const std::string replaced = pick("replaced.mp3"), removed = pick("removed.mp3"), kept = pick("kept.mp3");
  std::ofstream(dir / "other", std::ios::binary) << "secret";
  fs::rename(dir / "other", dir / "replaced.mp3");
  fs::remove(dir / "removed.mp3");
  for (const std::string& token : {replaced, removed}) {
    const reply r = get(token);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "not found\n");
  }
  EXPECT_EQ(get(kept).body, "song");

  // Links, where the system lets this user make them: at the end of the path, or a folder on the way.
  const std::string linked = pick("linked.mp3"), inFolder = pick("folder/song.mp3");
  std::error_code ec;
  fs::remove(dir / "linked.mp3");
  fs::create_symlink(dir / "secret", dir / "linked.mp3", ec);
  // Without symbolic links the rest cannot run, so the test is skipped, not failed.
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  fs::rename(dir / "folder", dir / "moved");
  // The picked folder is moved away and its path now links to `elsewhere`, whose song.mp3 holds
  // "secret".
  fs::create_directory_symlink(dir / "elsewhere", dir / "folder");
  for (const std::string& token : {linked, inFolder}) {
    const reply r = get(token);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "not found\n");
  }
  // A link is refused when it is picked too, and so is what is not a file.
  for (const std::string name : {"linked.mp3", "folder", "elsewhere", "gone.mp3"})
    EXPECT_FALSE(server.addPicked(freshToken(), u8str(dir / name)).ok()) << name;
}

TEST_F(CaptureServer, DropsAClientThatTricklesItsRequestWhileServingOthers) {
  // Every byte comes well within any limit on a single read; only the request's whole time ends it.
  std::atomic<bool> done{false};
  conn trickle(port);
  const auto began = std::chrono::steady_clock::now();
  std::thread trickler([&] {
    // The header line is never ended; afterwards one byte goes out every 20 ms until the send
    // fails or `done` is set.
    trickle.send("GET /gc?k=" + freshToken() + " HTTP/1.1\r\nX: ");
    while (!done && trickle.send("a")) std::this_thread::sleep_for(20ms);
  });
  // A preflight on another connection is served while the trickle goes on.
  EXPECT_EQ(fetch(port, request(port, "/gc", "OPTIONS")).status, 204);
  EXPECT_TRUE(trickle.closedByServer());
  // Far sooner than a place held for ten seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  // Stops the thread before `trickle` is destroyed, since the thread uses it.
  done = true;
  trickler.join();
}

// One place, and all the time in the world to send a request.
class CappedCaptureServer : public CaptureServer {
 protected:
  // With one place and a 60 s header time, the timer cannot end a slow request within the 10 s
  // reads; only crowding can.
  loopbackServer::limits limits() override {
    loopbackServer::limits l;
    l.connections = 1;
    l.headerTime = 60s;
    return l;
  }
};

TEST_F(CappedCaptureServer, GivesTheOldestUnfinishedRequestsPlaceToANewcomer) {
  conn slow(port);
  // Half a request, never finished, holds the only place.
  slow.send("GET /gc HTTP/1.1\r\n");
  // Serving this newcomer needs the place, so `slow` must be closed.
  EXPECT_EQ(fetch(port, request(port, "/gc", "OPTIONS")).status, 204);
  EXPECT_TRUE(slow.closedByServer());
}

TEST_F(CappedCaptureServer, ClosesNewcomersWhileEveryPlaceAnswersAndServesAgainWhenOneEnds) {
  const std::string token = freshToken();
  server.publish(encoder.session(token));
  conn stream(port);
  stream.send(request(port, "/gc?k=" + token));
  encoder.write("first");
  stream.readUntil([](const std::string& got) { return got.find("first") != std::string::npos; });
  conn newcomer(port);
  // The only place is answering a live stream, so a newcomer is closed rather than given it.
  EXPECT_TRUE(newcomer.closedByServer());
  server.gcStop();
  EXPECT_TRUE(stream.closedByServer());
  int status = 0;
  // Retries up to 100 times, 50 ms apart (about 5 s), since the place may take a moment to free
  // after the stream ends.
  for (int i = 0; i < 100 && status != 204; ++i) {
    status = fetch(port, request(port, "/gc", "OPTIONS")).status;
    if (status != 204) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 204);
}

TEST_F(CappedCaptureServer, DropsAClientThatFloodsHeaderLines) {
  std::atomic<bool> done{false};
  conn flood(port);
  std::thread flooder([&] {
    flood.send("GET /gc HTTP/1.1\r\n");
    // 1009 bytes a line, sent without pause until the send fails; the close must come within 10 s,
    // long before the 60 s header time.
    const std::string line = "X-Pad: " + std::string(1000, 'a') + "\r\n";
    while (!done && flood.send(line)) {
    }
  });
  EXPECT_TRUE(flood.closedByServer());
  done = true;
  flooder.join();
}

TEST(StreamServers, ServeOthersWhileSlowClientsTrickleRequestsIntoEveryPlace) {
  captureServer server;
  ASSERT_TRUE(server.gcServe().ok());  // the product's limits
  const int port = server.port();
  // Another local user's attack: more connections than places, each sending a byte every half second
  // and connecting again when cut. Bounded by the test: each stops once it is done.
  std::atomic<bool> done{false};
  std::vector<std::thread> slow;
  // 40 threads each send a partial request, then a byte every 10 ticks of 50 ms (every 500 ms),
  // and reconnect 10 ms after being cut.
  for (int i = 0; i < 40; ++i)
    slow.emplace_back([&] {
      while (!done) {
        conn c(port);
        c.send("GET /gc?k=" + freshToken() + " HTTP/1.1\r\nX-Slow: ");
        for (int tick = 0; !done && !c.gone(); ++tick) {
          if (tick % 10 == 0) c.send("a");
          std::this_thread::sleep_for(50ms);
        }
        std::this_thread::sleep_for(10ms);
      }
    });
  std::this_thread::sleep_for(1s);  // every place is taken by now
  int served = 0;
  for (int i = 0; i < 50; ++i) {
    const auto began = std::chrono::steady_clock::now();
    const reply r = fetch(port, request(port, "/gc", "OPTIONS"));
    // A request counts only when answered 204 within 3 s; at least 45 of 50 must be.
    if (r.status == 204 && std::chrono::steady_clock::now() - began < 3s) ++served;
    std::this_thread::sleep_for(50ms);
  }
  done = true;
  for (auto& t : slow) t.join();
  EXPECT_GE(served, 45);
}

TEST(StreamServers, StopEndsStreamsAndWaitingConnectionsAndJoins) {
  auto capture = std::make_unique<captureServer>();
  auto audio = std::make_unique<audioServer>();
  loopbackServer::limits slow;
  // A 600 s header time keeps the timer from closing `idle`, so only the servers' destruction can
  // end it.
  slow.headerTime = 600s;
  ASSERT_TRUE(capture->gcServe(slow).ok());
  ASSERT_TRUE(audio->paServe(slow).ok());
  ASSERT_NE(capture->port(), audio->port());
  fakeEncoder encoder;
  const std::string gcToken = freshToken(), paToken = freshToken();
  capture->publish(encoder.session(gcToken));
  auto packets = std::make_shared<paSession>(paToken);
  audio->publish(packets);
  // Pushed before any reader connects; the session queues them.
  packets->push("p1");
  packets->push("p2");

  conn video(capture->port()), sound(audio->port()), idle(capture->port());
  video.send(request(capture->port(), "/gc?k=" + gcToken));
  encoder.write("first");
  video.readUntil([](const std::string& got) { return got.find("first") != std::string::npos; });
  sound.send(request(audio->port(), "/pa?k=" + paToken));
  sound.readUntil([](const std::string& got) { return got.find("p2") != std::string::npos; });
  packets->push("p3");
  sound.readUntil([](const std::string& got) { return got.find("p3") != std::string::npos; });
  // An unfinished request line leaves this connection waiting for headers.
  idle.send("GET /gc");

  // Destroying each server must end its streams and waiting connections and join its threads
  // before reset returns.
  capture.reset();
  audio.reset();
  EXPECT_TRUE(video.closedByServer());
  EXPECT_TRUE(idle.closedByServer());
  // The audio reply is still whole: all three packets in order, then the close.
  const reply r = parse(sound.readUntil([](const std::string&) { return false; }));
  EXPECT_EQ(r.header("content-type"), "application/octet-stream");
  EXPECT_EQ(r.body, "p1p2p3");
}

}  // namespace
}  // namespace talvorn
