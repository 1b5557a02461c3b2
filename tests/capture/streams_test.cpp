#include "capture/streams.h"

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

#include "base/fspath.h"
#include "client.h"

namespace talvorn {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string freshToken() {
  auto t = newToken();
  EXPECT_TRUE(t.ok());
  return t.ok() ? *t : std::string();
}

// A client connection; reads give up after a generous time so that a fault fails instead of hanging.
class conn {
 public:
  explicit conn(int port) : s_(test::connectTo(port)) {}
  ~conn() {
    if (s_ != test::noSocket) sock::close(s_);
  }
  bool ok() const { return s_ != test::noSocket; }
  bool send(std::string_view data) {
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
      if (n <= 0)
        closed_ = n != sock::wouldBlock;
      else
        got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  // Whether the server closed the connection within 10 s.
  bool closedByServer() {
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
  bool has(const std::string& name) const { return headers.count(name) != 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

reply parse(const std::string& raw) {
  reply r;
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return r;
  r.status = std::stoi(raw.substr(9, 3));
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
  for (size_t at = 0; at < rest.size();) {
    const size_t eol = rest.find("\r\n", at);
    const size_t n = std::stoul(rest.substr(at, eol - at), nullptr, 16);
    r.body += rest.substr(eol + 2, n);
    at = eol + 2 + n + 2;
    if (n == 0) break;
  }
  return r;
}

std::string request(int port, const std::string& target, const std::string& method = "GET",
                    const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\n" + extra + "\r\n";
}

// One request on a connection of its own, read to the server's close.
reply fetch(int port, const std::string& raw) {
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
  std::shared_ptr<gcSession> session(const std::string& token) {
    return std::make_shared<gcSession>(
        token,
        [this](char* buf, std::size_t n) {
          std::unique_lock lock(mu_);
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
  std::string pending_;
  bool ended_ = false;
};

TEST(StreamTokens, AreFreshLowerHexAndComparedWhole) {
  const std::string a = freshToken(), b = freshToken();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_TRUE(sameToken(a, a));
  for (const std::string& offered : {std::string(), a.substr(0, 31), a + "0", a.substr(0, 31) + "g"})
    EXPECT_FALSE(sameToken(offered, a)) << offered;
}

TEST(AudioSession, KeepsTheFirst64PacketsAndEndsWhenStopped) {
  paSession s("t");
  for (int i = 0; i < 70; ++i) EXPECT_TRUE(s.push(std::to_string(i)));
  for (int i = 0; i < 64; ++i) EXPECT_EQ(s.next([] { return false; }), std::to_string(i));
  EXPECT_TRUE(s.push("70"));
  EXPECT_EQ(s.next([] { return false; }), "70") << "packets 64 to 69 were dropped";
  s.stop();
  EXPECT_FALSE(s.push("late"));
  EXPECT_EQ(s.next([] { return false; }), std::nullopt);
}

class CaptureServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.gcServe(limits()).ok());
    port = server.port();
  }
  virtual loopbackServer::limits limits() {
    loopbackServer::limits l;
    l.headerTime = 500ms;
    return l;
  }
  // Before the server: its stream threads read from the encoder until the server is gone.
  fakeEncoder encoder;
  captureServer server;
  int port = 0;
};

TEST_F(CaptureServer, KeepsItsPortAndRefusesEveryRequestWithoutTheRightHostOrToken) {
  ASSERT_TRUE(server.gcServe().ok());
  EXPECT_EQ(server.port(), port);
  const std::string token = freshToken();
  server.publish(encoder.session(token));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string otherPort = "Host: 127.0.0.1:" + std::to_string(port + 1) + "\r\n";
  struct {
    std::string raw;
    bool cors;
  } cases[] = {
      {"GET /gc?k=" + token + " HTTP/1.1\r\nHost: rebound.example:" + std::to_string(port) +
           "\r\nConnection: close\r\n\r\n",
       false},
      {"GET /gc?k=" + token + " HTTP/1.1\r\n" + otherPort + "Connection: close\r\n\r\n", false},
      {"GET /gc?k=" + token + " HTTP/1.1\r\n" + host + "Host: rebound.example\r\nConnection: close\r\n\r\n",
       false},
      {"GET /gc?k=" + token + " HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"GET /gc HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", true},
      {"GET /gc?k=" + token.substr(1) + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", true},
      {"GET /gc?k=" + freshToken() + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", true},
      {"GET /pf?k=" + token + " HTTP/1.1\r\n" + host + "Range: bytes=0-0\r\nConnection: close\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    const reply r = fetch(port, c.raw);
    EXPECT_EQ(r.status, 403) << c.raw;
    EXPECT_EQ(r.body, "no\n") << c.raw;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.raw;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.raw;
    if (c.cors) {
      EXPECT_EQ(r.header("access-control-allow-origin"), "*") << c.raw;
    }
  }
  const reply unknown = fetch(port, request(port, "/gcx?k=" + token));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "not found\n");
  EXPECT_FALSE(unknown.has("access-control-allow-origin"));
}

TEST_F(CaptureServer, AnswersPreflightsWithoutAToken) {
  for (const auto& [path, allowHeaders] : {std::pair{"/gc", true}, {"/pf", false}, {"/gc?k=x", true}}) {
    const reply r = fetch(port, request(port, path, "OPTIONS"));
    EXPECT_EQ(r.status, 204) << path;
    EXPECT_EQ(r.header("access-control-allow-origin"), "*") << path;
    EXPECT_EQ(r.header("access-control-allow-private-network"), "true") << path;
    EXPECT_EQ(r.has("access-control-allow-headers"), allowHeaders) << path;
  }
}

TEST_F(CaptureServer, StreamsTheEncoderInOrderToOneReaderUntilStopped) {
  const std::string token = freshToken();
  server.publish(encoder.session(token));
  conn reader(port);
  reader.send(request(port, "/gc?k=" + token));
  std::string sent;
  for (int i = 0; i < 3000; ++i) sent += "frame " + std::to_string(i) + ";";
  encoder.write(sent.substr(0, 10));
  reader.readUntil([](const std::string& got) { return got.find("frame") != std::string::npos; });

  // A second reader would take chunks of the first one's stream.
  const reply second = fetch(port, request(port, "/gc?k=" + token));
  EXPECT_EQ(second.status, 403);

  std::thread producer([&] {
    for (size_t at = 10; at < sent.size(); at += 777) encoder.write(sent.substr(at, 777));
    server.gcStop();
  });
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
  const fs::path dir = fs::temp_directory_path() / ("talvorn-pf-" + freshToken());
  fs::create_directories(dir);
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "0123456789";
  std::ofstream(dir / "clip.webm", std::ios::binary) << "0123456789";
  std::ofstream(dir / "noext", std::ios::binary) << png;
  struct {
    std::string file, extra;
    int status;
    std::string body, type;
  } cases[] = {
      {"clip.webm", "", 200, "0123456789", "video/webm"},
      {"clip.webm", "Range: bytes=2-5\r\n", 206, "2345", "video/webm"},
      {"noext", "", 200, png, "image/png"},
      {"clip.webm", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n", 304, "", ""},
      {"gone.webm", "", 404, "not found\n", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const std::string token = freshToken();
    server.addPicked(token, u8str(dir / c.file));
    const reply r = fetch(port, request(port, "/pf?k=" + token, "GET", c.extra));
    EXPECT_EQ(r.status, c.status) << c.file << c.extra;
    EXPECT_EQ(r.body, c.body) << c.file << c.extra;
    if (!c.type.empty()) {
      EXPECT_EQ(r.header("content-type"), c.type) << c.file << c.extra;
    }
    EXPECT_FALSE(r.has("access-control-allow-headers"));
    if (c.status != 404) {
      EXPECT_EQ(r.header("last-modified").size(), 29u) << c.file << c.extra;
    }
    // Spent by the first request, whatever it was.
    EXPECT_EQ(fetch(port, request(port, "/pf?k=" + token, "GET", "Range: bytes=0-1\r\n")).status, 403);
  }
  for (const std::string blank : {"", " "}) {
    server.addPicked(blank, u8str(dir / "clip.webm"));
    EXPECT_EQ(fetch(port, request(port, "/pf?k=" + std::string(blank.empty() ? "" : "%20"))).status, 403);
  }
  fs::remove_all(dir);
}

TEST_F(CaptureServer, ServesAPickedFileOnlyWhereNoLinkWasPutSince) {
  const fs::path dir = fs::temp_directory_path() / ("talvorn-pf-" + freshToken());
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "folder" / "song.mp3", std::ios::binary) << "song";
  std::ofstream(dir / "secret", std::ios::binary) << "secret";
  std::error_code ec;
  fs::create_symlink(dir / "secret", dir / "link", ec);
  if (ec) {
    fs::remove_all(dir);
    GTEST_SKIP() << "no symbolic links here: " << ec.message();
  }
  fs::create_directory_symlink(dir / "folder", dir / "linkedfolder");
  const std::string song = u8str(dir / "folder" / "song.mp3");
  // Picked as files; since then the file was swapped for a link, or a folder on the way was.
  const std::string swapped = freshToken(), throughFolder = freshToken(), plain = freshToken();
  server.addPicked(swapped, u8str(dir / "link"));
  server.addPicked(throughFolder, u8str(dir / "linkedfolder" / "song.mp3"));
  server.addPicked(plain, song);
  EXPECT_EQ(fetch(port, request(port, "/pf?k=" + swapped)).status, 404);
  EXPECT_EQ(fetch(port, request(port, "/pf?k=" + throughFolder)).status, 404);
  EXPECT_EQ(fetch(port, request(port, "/pf?k=" + plain)).body, "song");
  fs::remove_all(dir);
}

TEST_F(CaptureServer, DropsAClientThatTricklesItsRequestWhileServingOthers) {
  // Every byte comes well within any limit on a single read; only the request's whole time ends it.
  std::atomic<bool> done{false};
  conn trickle(port);
  std::thread trickler([&] {
    trickle.send("GET /gc?k=" + freshToken() + " HTTP/1.1\r\nX: ");
    while (!done && trickle.send("a")) std::this_thread::sleep_for(20ms);
  });
  EXPECT_EQ(fetch(port, request(port, "/gc", "OPTIONS")).status, 204);
  EXPECT_TRUE(trickle.closedByServer());
  done = true;
  trickler.join();
}

// Two connections at most, and all the time in the world to send a request.
class CappedCaptureServer : public CaptureServer {
 protected:
  loopbackServer::limits limits() override {
    loopbackServer::limits l;
    l.connections = 2;
    l.headerTime = 60s;
    return l;
  }
};

TEST_F(CappedCaptureServer, ClosesConnectionsBeyondTheCapAndServesAgainWhenOneEnds) {
  auto first = std::make_unique<conn>(port);
  conn second(port);
  first->send("GET");  // both are being served: their threads wait for the rest
  second.send("GET");
  conn third(port);
  EXPECT_TRUE(third.closedByServer());
  first.reset();
  int status = 0;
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
    const std::string line = "X-Pad: " + std::string(1000, 'a') + "\r\n";
    while (!done && flood.send(line)) {
    }
  });
  EXPECT_TRUE(flood.closedByServer());
  done = true;
  flooder.join();
}

TEST(StreamServers, StopEndsStreamsAndWaitingConnectionsAndJoins) {
  auto capture = std::make_unique<captureServer>();
  auto audio = std::make_unique<audioServer>();
  loopbackServer::limits slow;
  slow.headerTime = 600s;
  ASSERT_TRUE(capture->gcServe(slow).ok());
  ASSERT_TRUE(audio->paServe(slow).ok());
  ASSERT_NE(capture->port(), audio->port());
  fakeEncoder encoder;
  const std::string gcToken = freshToken(), paToken = freshToken();
  capture->publish(encoder.session(gcToken));
  auto packets = std::make_shared<paSession>(paToken);
  audio->publish(packets);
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
  idle.send("GET /gc");

  capture.reset();
  audio.reset();
  EXPECT_TRUE(video.closedByServer());
  EXPECT_TRUE(idle.closedByServer());
  const reply r = parse(sound.readUntil([](const std::string&) { return false; }));
  EXPECT_EQ(r.header("content-type"), "application/octet-stream");
  EXPECT_EQ(r.body, "p1p2p3");
}

}  // namespace
}  // namespace talvorn
