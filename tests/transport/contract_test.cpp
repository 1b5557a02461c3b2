// The HTTP transport's contract, the same on both platforms, against the local servers of serve.py:
// what a request answers, its one deadline, the certificate check with and without pins, the fallback
// address, and every kind of proxy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <thread>

#include "base/settings.h"
#include "net/certpin.h"
#include "net/certverify.h"
#include "net/netmode.h"
#include "net/transport.h"
#include "request.h"
#include "system.h"

namespace talvorn {
namespace contract {

std::string fact(const std::string& name) {
  static const std::map<std::string, std::string> facts = [] {
    std::map<std::string, std::string> out;
    const char* file = std::getenv("TALVORN_CONTRACT_FACTS");
    if (!file) throw std::runtime_error("TALVORN_CONTRACT_FACTS is not set: run the tests through serve.py");
    std::ifstream in(hostPath(file));
    std::string key, value;
    while (in >> key >> value) out[key] = value;
    if (out.empty()) throw std::runtime_error(std::string("no facts in ") + file);
    return out;
  }();
  auto it = facts.find(name);
  return it == facts.end() ? "" : it->second;
}

int portOf(const std::string& name) {
  return std::atoi(fact(name).c_str());
}

}  // namespace contract

namespace {

using namespace contract;
using namespace nettest;
using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

std::string at(const std::string& scheme, const std::string& server, const std::string& path,
               const std::string& host = "127.0.0.1") {
  return scheme + "://" + host + ":" + fact(server) + path;
}
// Every server but "http" speaks TLS.
std::string local(const std::string& server, const std::string& path, const std::string& host = "127.0.0.1") {
  return at(server == "http" ? "http" : "https", server, path, host);
}
// The server's own host name, which reaches 127.0.0.1 only through the fallback address.
std::string named(const std::string& server, const std::string& path) {
  return local(server, path, "srv.invalid");
}

// Which way a request came to the server: its address as /peer saw it, or the error.
std::string via(const std::string& url) {
  answer a = get(url);
  return a.r ? a.body : "error: " + a.error();
}

class Contract : public transportTest {
 protected:
  static void change(const std::function<void(transportConfig&)>& edit) {
    transportConfig t = *currentTransport();
    edit(t);
    setTransport(std::move(t));
  }
  static void fallbackAddress() {
    change([](transportConfig& t) { t.dial = dialRule{"srv.invalid", "127.0.0.1"}; });
  }
  static void proxy(const std::string& p) {
    change([p](transportConfig& t) { t.proxy = [p](const std::string&) { return p; }; });
  }
};

TEST_F(Contract, AnswersStatusLinesAndRedirects) {
  for (std::string server : {"http", "https_valid"}) {
    answer a = get(local(server, "/ok"));
    ASSERT_TRUE(a.r) << server << ": " << a.error();
    EXPECT_EQ(a.r->status, 200);
    EXPECT_EQ(a.r->statusLine, "200 OK");
    EXPECT_EQ(a.r->length, 2);
    EXPECT_EQ(a.body, "ok");

    a = get(local(server, "/missing"));
    ASSERT_TRUE(a.r) << a.error();
    EXPECT_EQ(a.r->statusLine, "404 Not Found");
    EXPECT_EQ(a.body, "gone");

    a = get(local(server, "/hop/10"));  // absolute and relative Locations, the redirects' bodies dropped
    ASSERT_TRUE(a.r) << a.error();
    EXPECT_EQ(a.body, "arrived");
    EXPECT_EQ(a.r->finalURL, local(server, "/hop/0"));
    EXPECT_EQ(get(local(server, "/hop/11")).error(), "stopped after 10 redirects");
  }
}

TEST_F(Contract, StreamsWithProgressAndStopsAtTheLimit) {
  httpRequest rq;
  rq.url = local("https_valid", "/big");
  std::string body;
  rq.sink = [&](std::string_view piece) {
    body.append(piece);
    return true;
  };
  std::vector<std::pair<std::uint64_t, std::int64_t>> steps;
  rq.progress = [&](std::uint64_t got, std::int64_t total) { steps.emplace_back(got, total); };
  auto r = httpGet(rq);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(body, std::string(300000, 'x'));
  EXPECT_FALSE(r->truncated);
  ASSERT_GT(steps.size(), 1u);  // pieces, not the whole body at once
  EXPECT_EQ(steps.back(), std::make_pair(std::uint64_t{300000}, std::int64_t{300000}));

  body.clear();
  rq.progress = nullptr;
  rq.limit = 1000;
  r = httpGet(rq);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->received, 1000u);
  EXPECT_EQ(body.size(), 1000u);

  rq.sink = [](std::string_view) { return false; };  // for example a full disk
  EXPECT_EQ(httpGet(rq).error(), "the response could not be stored");
}

// One limit for the whole request, whatever stalls: the answer, the TLS handshake, or both of them
// behind a fallback address.
TEST_F(Contract, OneDeadlineForTheWholeRequest) {
  fallbackAddress();
  for (std::string url : {at("http", "stall", "/"), local("stall", "/"), named("stall", "/")}) {
    answer a = get(url, 2000ms);
    EXPECT_EQ(a.error(), "timeout after 2000 ms") << url;
    EXPECT_GE(a.took, 1950ms) << url;
    // A limit of its own for each stalled step would take twice the limit or the 15 s connect limit.
    EXPECT_LT(a.took, 3s) << url << ": the limit is not the whole request's";
  }
  httpRequest rq;
  rq.url = local("stall", "/");
  std::atomic<bool> stop = false;
  rq.cancelled = [&stop] { return stop.load(); };
  std::thread owner([&stop] {
    std::this_thread::sleep_for(300ms);
    stop = true;
  });
  auto t0 = clk::now();
  EXPECT_EQ(httpGet(rq).error(), "cancelled");
  owner.join();
  EXPECT_LT(clk::now() - t0, 5s) << "a cancelled request ends long before its limit";
}

std::string der(const std::string& name) {
  std::ifstream in(hostPath(fact("der_" + name)), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The verifier the pins rely on: the system's roots, at a chosen time.
TEST_F(Contract, VerificationAtAChosenTime) {
  const certVerifier& v = systemVerifier();
  const std::int64_t end = std::atoll(fact("end_expired").c_str());
  ASSERT_EQ(v.notAfter(der("expired")), end);
  EXPECT_EQ(v.spkiPin(der("valid")), fact("pin_k1"));
  const struct {
    std::vector<std::string> chain;
    const char* name;
    std::optional<std::int64_t> when;
    const char* error;
  } rows[] = {
      {{der("valid")}, "srv.invalid", std::nullopt, ""},
      {{der("valid")}, "SRV.invalid", std::nullopt, ""},
      {{der("valid")}, "127.0.0.1", std::nullopt, ""},
      {{der("valid")}, "other.invalid", std::nullopt, "hostname mismatch"},
      {{der("valid")}, "127.0.0.2", std::nullopt, "IP address mismatch"},
      {{der("expired")}, "srv.invalid", std::nullopt, "certificate has expired"},
      {{der("expired")}, "srv.invalid", end - 60, ""},
      {{der("expired")}, "srv.invalid", end + 60, "certificate has expired"},
      {{der("valid")}, "srv.invalid", end - 60, "certificate is not yet valid"},
      {{der("unknown")}, "srv.invalid", std::nullopt, "unable to get local issuer certificate"},
      {{der("viainter"), der("inter")}, "srv.invalid", std::nullopt, ""},
      {{der("viainter")}, "srv.invalid", std::nullopt, "unable to get local issuer certificate"},
      {{}, "srv.invalid", std::nullopt, "no certificate"},
      {{"garbage"}, "srv.invalid", std::nullopt, "malformed certificate"},
  };
  for (const auto& row : rows) {
    result<> r = v.verify(row.chain, row.name, row.when);
    EXPECT_EQ(r ? "" : r.error(), row.error) << row.name << " " << (row.when ? *row.when : 0);
  }
  // A name the verifier cannot set must not leave the chain checked without one.
  for (const std::string& name : {std::string(), std::string("srv.invalid\0.evil.example", 25)}) {
    result<> r = v.verify({der("valid")}, name, std::nullopt);
    EXPECT_EQ(r ? "" : r.error().substr(0, 21), "cannot check the name") << name.size();
  }
}

// No pins installed: the system's standard verification, against the system's roots.
TEST_F(Contract, StandardCertificateCheck) {
  const std::pair<const char*, const char*> rows[] = {
      {"https_valid", ""},
      {"https_with_intermediate", ""},
      {"https_expired", "certificate has expired"},
      {"https_wrong_name", "IP address mismatch"},
      {"https_unknown_ca", "unable to get local issuer certificate"},
      {"https_missing_intermediate", "unable to get local issuer certificate"},
      {"https_self_signed", "self-signed certificate"},
  };
  for (auto [server, error] : rows) EXPECT_EQ(get(local(server, "/ok")).error(), error) << server;
}

TEST_F(Contract, APinnedKeyExcusesTimeOnly) {
  fallbackAddress();
  ASSERT_EQ(certPinArgs("https://srv.invalid", systemVerifier()), "");
  EXPECT_EQ(get(named("https_expired", "/ok")).error(), "certificate has expired");  // nothing pinned yet

  // First contact learns the key, once, however many requests see it at the same time.
  std::vector<std::thread> workers;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&ok] { ok += get(named("https_valid", "/ok")).r.ok(); });
  for (auto& w : workers) w.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(cfg.CertPins, std::vector<std::string>{fact("pin_k1")});
  EXPECT_EQ(saves, 1);

  answer a = get(named("https_expired", "/ok"));
  EXPECT_EQ(a.error(), "");
  EXPECT_EQ(a.body, "ok");
  const std::pair<std::string, const char*> refused[] = {
      {local("https_expired", "/ok"), "certificate has expired"},  // the same key for another host
      {named("https_expired_k2", "/ok"), "certificate has expired"},
      {named("https_wrong_name", "/ok"), "hostname mismatch"},
      {named("https_unknown_ca", "/ok"), "unable to get local issuer certificate"},
      {named("https_self_signed", "/ok"), "self-signed certificate"},
  };
  for (const auto& [url, error] : refused) EXPECT_EQ(get(url).error(), error) << url;
}

// The fallback address changes where the connection goes, not whom it is to: the server's name is
// still sent (a server that picks its certificate by name answers with the right one) and checked.
TEST_F(Contract, FallbackAddressKeepsTheServersName) {
  fallbackAddress();
  for (std::string host : {"srv.invalid", "SRV.Invalid"}) {
    answer a = get(local("https_sni", "/hop/3", host));
    EXPECT_EQ(a.error(), "") << host;
    EXPECT_EQ(a.body, "arrived") << host;
  }
  EXPECT_EQ(via(named("http", "/peer")), "127.0.0.1");                       // any port of the host
  EXPECT_EQ(get(local("https_sni", "/ok")).error(), "IP address mismatch");  // by address: no name sent
  EXPECT_NE(get(local("https_valid", "/ok", "other.invalid")).error(), "");  // other hosts: untouched
}

TEST_F(Contract, EveryKindOfProxy) {
  const std::string user = fact("proxy_user"), password = fact("proxy_password");
  const std::string http = "http://127.0.0.1:" + fact("proxy_http");
  const std::string socks = "socks5://127.0.0.1:" + fact("proxy_socks");
  const std::string https = "https://127.0.0.1:" + fact("proxy_https");
  const std::string withUser = "http://" + user + ":" + password + "@127.0.0.1:" + fact("proxy_auth");
  const std::pair<std::string, std::string> rows[] = {
      {"", "127.0.0.1"},
      {http, fact("via_http")},
      {socks, fact("via_socks")},
      {https, fact("via_http")},  // TLS to the proxy, then its tunnel
      {withUser, fact("via_auth")},
  };
  for (const auto& [p, expected] : rows) {
    proxy(p);
    EXPECT_EQ(via(local("https_valid", "/peer")), expected) << p;
    EXPECT_EQ(via(local("http", "/peer")), expected) << p;
  }
  // The HTTPS proxy's certificate is checked for the proxy's own address.
  proxy("https://127.0.0.1:" + fact("proxy_https_wrong_name"));
  EXPECT_EQ(get(local("https_valid", "/ok")).error(), "IP address mismatch");
  // No fallback to a direct connection when the proxy is not there.
  proxy("http://127.0.0.1:" + fact("closed"));
  EXPECT_NE(get(local("https_valid", "/ok")).error(), "");
}

TEST_F(Contract, ProxyCredentialsNeverShow) {
  const std::string user = fact("proxy_user"), password = fact("proxy_password");
  const std::string wrong = "http://" + user + ":not-" + password + "@127.0.0.1:" + fact("proxy_auth");
  const std::string closed = "http://" + user + ":" + password + "@127.0.0.1:" + fact("closed");
  const std::string bad = "http://" + user + ":" + password + "@[127.0.0.1:1";
  for (const std::string& p : {wrong, closed, bad}) {
    proxy(p);
    for (const std::string& url : {local("https_valid", "/ok"), local("http", "/ok")}) {
      answer a = get(url);
      std::string seen = a.r ? a.r->statusLine + " " + a.body : a.error();
      EXPECT_FALSE(a.r && a.r->status == 200) << p;
      EXPECT_EQ(seen.find(password), std::string::npos) << seen;
    }
  }
}

// Through a proxy the fallback address goes to the proxy in place of the name, which the proxy
// could not look up either.
TEST_F(Contract, FallbackAddressThroughAProxy) {
  fallbackAddress();
  const std::pair<std::string, std::string> rows[] = {
      {"http://127.0.0.1:" + fact("proxy_http"), fact("via_http")},
      {"socks5://127.0.0.1:" + fact("proxy_socks"), fact("via_socks")},
      {"https://127.0.0.1:" + fact("proxy_https"), fact("via_http")},
  };
  for (const auto& [p, expected] : rows) {
    proxy(p);
    EXPECT_EQ(via(named("https_valid", "/peer")), expected) << p;
    EXPECT_EQ(via(named("http", "/peer")), expected) << p;
  }
}

// The desktop's own proxy setting, read again for every request.
TEST_F(Contract, SystemProxyPerRequest) {
  const envReader noEnvironment = [](const char*) { return std::optional<std::string>(); };
  change([&](transportConfig& t) {
    t.proxy = [noEnvironment](const std::string& url) {
      return systemProxyFor(systemProxy(), noEnvironment, url);
    };
  });
  const std::string url = local("https_valid", "/peer");
  setSystemProxy("socks", portOf("proxy_socks"));
  EXPECT_EQ(via(url), fact("via_socks"));
  setSystemProxy("http", portOf("proxy_http"));
  EXPECT_EQ(via(url), fact("via_http"));
  setSystemProxy("", 0);  // switched off while running: the next request goes out directly
  EXPECT_EQ(via(url), "127.0.0.1");
}

}  // namespace
}  // namespace talvorn
