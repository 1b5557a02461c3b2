// The WinHTTP transport and the CryptoAPI verifier, against servers on loopback inside this process.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "net/certverify.h"
#include "net/transport.h"

namespace talvorn {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The failure's text, or "" for a success.
template <class T>
std::string errorOf(const result<T>& r) {
  return r ? "" : r.error();
}

// A minimal HTTP/1.1 server: records the request head of each connection and sends what `answer`
// makes of its request line; with `hold` the connection then stays open without another word.
class rawServer {
 public:
  using handler = std::function<std::string(const std::string& requestLine)>;
  explicit rawServer(handler answer, bool hold = false) : answer_(std::move(answer)), hold_(hold) {
    fd_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    int len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~rawServer() {
    closesocket(fd_);
    thread_.join();
    for (SOCKET c : held_) closesocket(c);
  }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& h : heads_) out.push_back(h.substr(0, h.find("\r\n")));
    return out;
  }
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

  static std::string reply(const std::string& status, const std::string& body,
                           const std::string& extra = "") {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra + "\r\n" + body;
  }

 private:
  void serve() {
    for (;;) {
      SOCKET c = accept(fd_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        int n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        heads_.push_back(got);
      }
      std::string out = answer_(got.substr(0, got.find("\r\n")));
      for (size_t at = 0; at < out.size();) {
        int n = send(c, out.data() + at, static_cast<int>(std::min<size_t>(out.size() - at, 16384)), 0);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      if (hold_) {
        held_.push_back(c);
        continue;
      }
      shutdown(c, SD_SEND);
      while (recv(c, buf, sizeof buf, 0) > 0) {
      }
      closesocket(c);
    }
  }
  handler answer_;
  bool hold_;
  SOCKET fd_;
  int port_ = 0;
  std::thread thread_;
  std::vector<SOCKET> held_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

// The request target of "GET /x HTTP/1.1".
std::string targetOf(const std::string& line) {
  auto a = line.find(' '), b = line.rfind(' ');
  return a == std::string::npos || b <= a ? "" : line.substr(a + 1, b - a - 1);
}

class Transport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    svr = new rawServer([](const std::string& line) {
      std::string target = targetOf(line);
      if (target.rfind("/hop/", 0) == 0) {
        int n = std::stoi(target.substr(5));
        if (n == 0) return rawServer::reply("200 OK", "arrived");
        // Alternately absolute and relative, so both ways of pointing onward are followed.
        std::string next = n % 2 ? base() + "/hop/" + std::to_string(n - 1) : std::to_string(n - 1);
        return rawServer::reply("302 Found", "moved", "Location: " + next + "\r\n");
      }
      if (target == "/far")
        return rawServer::reply("302 Found", "", "Location: http://far.invalid/landing?q=1\r\n");
      if (target == "/big") return rawServer::reply("200 OK", std::string(300000, 'x'));
      return rawServer::reply("404 Not Found", "nope");
    });
  }
  static void TearDownTestSuite() { delete svr; }
  void TearDown() override { setTransport({}); }
  static std::string base() { return svr->base(); }

  static result<httpResponse> get(const std::string& url, std::string* body = nullptr,
                                  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max()) {
    httpRequest rq;
    rq.url = url;
    rq.timeout = 10s;
    rq.limit = limit;
    rq.sink = [body](std::string_view piece) {
      if (body) body->append(piece);
      return true;
    };
    return httpGet(rq);
  }

  static inline rawServer* svr = nullptr;
};

TEST_F(Transport, StatusLineAndBody) {
  std::string body;
  auto r = get(base() + "/hop/0", &body);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->statusLine, "200 OK");
  EXPECT_EQ(body, "arrived");
  EXPECT_EQ(r->length, 7);
  r = get(base() + "/elsewhere");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->statusLine, "404 Not Found");
}

TEST_F(Transport, FollowsTenRedirectsAndStopsAtTheEleventh) {
  std::string body;
  auto r = get(base() + "/hop/10", &body);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body, "arrived");
  EXPECT_EQ(r->finalURL, base() + "/hop/0");
  r = get(base() + "/hop/11");
  EXPECT_EQ(errorOf(r), "stopped after 10 redirects");
}

TEST_F(Transport, StreamsWithProgressAndStopsAtTheLimit) {
  std::vector<std::pair<std::uint64_t, std::int64_t>> steps;
  std::string body;
  httpRequest rq;
  rq.url = base() + "/big";
  rq.sink = [&](std::string_view piece) {
    body.append(piece);
    return true;
  };
  rq.progress = [&](std::uint64_t got, std::int64_t total) { steps.emplace_back(got, total); };
  auto r = httpGet(rq);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->received, 300000u);
  EXPECT_FALSE(r->truncated);
  ASSERT_GT(steps.size(), 1u);  // pieces, not the whole body at once
  EXPECT_EQ(steps.back(), std::make_pair(std::uint64_t{300000}, std::int64_t{300000}));

  body.clear();
  r = get(base() + "/big", &body, 1000);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->received, 1000u);
  EXPECT_EQ(body.size(), 1000u);

  rq.sink = [](std::string_view) { return false; };
  EXPECT_EQ(errorOf(httpGet(rq)), "the response could not be stored");
}

TEST_F(Transport, EndsAtTheTimeLimitWhenTheServerStalls) {
  rawServer silent([](const std::string&) { return std::string(); }, true);
  rawServer midBody(
      [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart"); },
      true);
  for (auto [server, limit] :
       {std::pair{&silent, 500ms}, std::pair{&silent, 1500ms}, std::pair{&midBody, 700ms}}) {
    httpRequest rq;
    rq.url = server->base() + "/";
    rq.timeout = limit;
    auto t0 = std::chrono::steady_clock::now();
    auto r = httpGet(rq);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_EQ(errorOf(r), "timeout after " + std::to_string(limit.count()) + " ms");
    EXPECT_GE(took, limit - 50ms);
    EXPECT_LT(took, limit + 1000ms);
  }
}

TEST_F(Transport, DialRuleSendsTheHostToItsAddressUnderItsName) {
  transportConfig t;
  t.dial = dialRule{"mapped.invalid", "127.0.0.1"};
  setTransport(t);
  std::string body;
  auto port = std::to_string(svr->port());
  auto r = get("http://mapped.invalid:" + port + "/hop/0", &body);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(body, "arrived");
  EXPECT_NE(svr->heads().back().find("\r\nHost: mapped.invalid:" + port + "\r\n"), std::string::npos)
      << svr->heads().back();
  EXPECT_FALSE(get("http://other.invalid:" + port + "/hop/0"));  // other hosts resolve as ever
}

TEST_F(Transport, ProxyChoicePerHop) {
  rawServer proxy([](const std::string&) { return rawServer::reply("200 OK", "proxy"); });
  transportConfig t;
  t.proxy = [&](const std::string& url) -> std::string {
    if (url.find("far.invalid") != std::string::npos)
      return "http://127.0.0.1:" + std::to_string(proxy.port());
    if (url.find("socks.invalid") != std::string::npos) return "socks5://127.0.0.1:1080";
    return "";
  };
  setTransport(t);
  std::string body;
  auto r = get(base() + "/hop/0", &body);
  EXPECT_EQ(body, "arrived");
  EXPECT_TRUE(proxy.lines().empty());
  body.clear();
  // Direct to the test server, then through the proxy for the host it redirects to.
  r = get(base() + "/far", &body);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(body, "proxy");
  EXPECT_EQ(r->finalURL, "http://far.invalid/landing?q=1");
  EXPECT_EQ(proxy.lines(), std::vector<std::string>{"GET http://far.invalid:80/landing?q=1 HTTP/1.1"});
  EXPECT_EQ(errorOf(get("http://socks.invalid/")),
            "WinHTTP cannot use a socks5 proxy: socks5://127.0.0.1:1080");
}

// What OpenSSL said about each certificate of the throwaway PKI when it was made.
struct fact {
  std::string pin;
  std::int64_t notAfter = 0;
};

class Verifier : public ::testing::Test {
 protected:
  static std::string der(const std::string& name) {
    return readFile(std::string(WIN_CERTS) + "/" + name + ".der");
  }
  static std::map<std::string, fact> facts() {
    std::map<std::string, fact> out;
    std::istringstream in(readFile(std::string(WIN_CERTS) + "/facts"));
    std::string name;
    fact f;
    while (in >> name >> f.pin >> f.notAfter) out[name] = f;
    return out;
  }
  void TearDown() override { useTestTrust(""); }
};

TEST_F(Verifier, PinAndExpiryMatchOpenSSL) {
  auto all = facts();
  ASSERT_EQ(all.size(), 7u);
  for (const auto& [name, f] : all) {
    EXPECT_EQ(systemVerifier().spkiPin(der(name)), f.pin) << name;
    EXPECT_EQ(systemVerifier().notAfter(der(name)), f.notAfter) << name;
  }
  EXPECT_EQ(systemVerifier().spkiPin("not a certificate"), "");
  EXPECT_EQ(systemVerifier().notAfter("not a certificate"), std::nullopt);
}

TEST_F(Verifier, ChainsAgainstTheTestCA) {
  const auto& v = systemVerifier();
  EXPECT_FALSE(v.verify({der("good")}, "good.test", std::nullopt)) << "the test CA is no system root";
  useTestTrust(std::string(WIN_CERTS) + "/ca.pem");
  EXPECT_EQ(testTrustFile(), std::string(WIN_CERTS) + "/ca.pem");
  auto expiredEnd = facts()["expired"].notAfter;
  struct row {
    std::vector<std::string> chain;
    std::string name;
    std::optional<std::int64_t> when;
    std::string error;
  } rows[] = {
      {{der("good")}, "good.test", std::nullopt, ""},
      {{der("good")}, "GOOD.test", std::nullopt, ""},
      {{der("good")}, "other.test", std::nullopt, "hostname mismatch"},
      {{der("expired")}, "good.test", std::nullopt, "certificate has expired"},
      {{der("expired")}, "good.test", expiredEnd - 60, ""},
      {{der("expired")}, "good.test", expiredEnd + 60, "certificate has expired"},
      {{der("good")}, "good.test", expiredEnd - 60, "certificate is not yet valid"},
      {{der("other")}, "good.test", std::nullopt, "unable to get local issuer certificate"},
      {{der("viainter"), der("inter")}, "good.test", std::nullopt, ""},
      {{der("viainter")}, "good.test", std::nullopt, "unable to get local issuer certificate"},
      {{der("loopback")}, "127.0.0.1", std::nullopt, ""},
      {{}, "good.test", std::nullopt, "no certificate"},
      {{"garbage"}, "good.test", std::nullopt, "malformed certificate"},
  };
  for (size_t i = 0; i < std::size(rows); ++i)
    EXPECT_EQ(errorOf(v.verify(rows[i].chain, rows[i].name, rows[i].when)), rows[i].error) << "row " << i;
}

// HTTPS through WinHTTP against OpenSSL servers that tls-run.sh starts on loopback: one with a leaf
// for 127.0.0.1, one with a leaf under an intermediate it sends along.
class Tls : public Verifier {
 protected:
  void SetUp() override {
    // Run through tls-run.sh, which starts the servers; a run without them must fail, not pass as skipped.
    const char* ports = std::getenv("TALVORN_TLS_PORTS");
    ASSERT_NE(ports, nullptr) << "TALVORN_TLS_PORTS is not set: run these cases through tls-run.sh";
    std::istringstream in(ports);
    ASSERT_TRUE(in >> direct >> viaInter) << "TALVORN_TLS_PORTS: " << ports;
  }
  void TearDown() override {
    setTransport({});
    Verifier::TearDown();
  }
  static result<httpResponse> get(const std::string& url) {
    httpRequest rq;
    rq.url = url;
    rq.timeout = 10s;
    rq.sink = [](std::string_view) { return true; };
    return httpGet(rq);
  }
  std::string direct, viaInter;
};

TEST_F(Tls, TheCheckSeesTheServersChainAndDecides) {
  std::vector<std::string> chain;
  std::string name;
  result<> verdict;
  transportConfig t;
  t.check = [&](const std::vector<std::string>& c, const std::string& n) {
    chain = c;
    name = n;
    return verdict;
  };
  setTransport(t);
  auto r = get("https://127.0.0.1:" + viaInter + "/ok.http");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(name, "127.0.0.1");
  EXPECT_EQ(chain, (std::vector<std::string>{der("viainter"), der("inter")}));
  verdict = fail("refused by the check");
  EXPECT_EQ(errorOf(get("https://127.0.0.1:" + direct + "/ok.http")), "refused by the check");
}

TEST_F(Tls, StandardCheckFollowsTheTestTrust) {
  std::string url = "https://127.0.0.1:" + direct + "/ok.http";
  EXPECT_NE(errorOf(get(url)), "");  // the system roots do not know the test CA
  useTestTrust(std::string(WIN_CERTS) + "/ca.pem");
  auto r = get(url);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  useTestTrust(std::string(WIN_CERTS) + "/ca2.pem");
  EXPECT_EQ(errorOf(get(url)), "unable to get local issuer certificate");
}

}  // namespace
}  // namespace talvorn
