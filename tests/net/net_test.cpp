#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "base/os.h"
#include "base/settings.h"
#include "base/startlog.h"
#include "harness.h"
#include "net/certpin.h"
#include "net/certverify.h"
#include "net/dnsfallback.h"
#include "net/engine_webkitgtk.h"
#include "net/googlecerts.h"
#include "net/launchargs.h"
#include "net/netmode_linux.h"
#include "net/transport.h"

namespace talvorn {
namespace {

using namespace nettest;
using clk = std::chrono::steady_clock;

// One PKI and one set of servers for the whole run; every certificate but the last four uses key k1.
struct world {
  tempDir dir{"talvorn-net"};
  std::unique_ptr<pki> p;
  std::unique_ptr<server> valid, expired, wrongName, unknownCA;
  std::vector<std::unique_ptr<server>> otherKeys;  // keys k2..k5
};
world* W = nullptr;

const char* names = "DNS:srv.invalid,DNS:other.invalid,IP:127.0.0.1";

class netWorld : public ::testing::Environment {
 public:
  void SetUp() override {
    W = new world;
    W->p = std::make_unique<pki>(W->dir.path());
    pki& p = *W->p;
    auto start = [&p](const std::string& name) {
      return std::make_unique<server>(p.cert(name), p.key("k1"));
    };
    W->valid = start(p.issue("valid", "k1", names));
    W->expired = start(p.issue("expired", "k1", names, "ca", "2020-01-01 00:00:00", 30));
    W->wrongName = start(p.issue("wrong", "k1", "DNS:wrong.invalid"));
    W->unknownCA = start(p.issue("unknown", "k1", names, "ca2"));
    for (int k = 2; k <= 5; ++k) {
      std::string key = "k" + std::to_string(k);
      p.issue("valid-" + key, key, names);
      W->otherKeys.push_back(std::make_unique<server>(p.cert("valid-" + key), p.key(key)));
    }
    useTestTrust(p.caFile());
  }
  void TearDown() override { delete W; }
};
const auto* registered = ::testing::AddGlobalTestEnvironment(new netWorld);

// The failure's text, or "" for a success.
template <class T>
std::string errorOf(const result<T>& r) {
  return r ? "" : r.error();
}

struct answer {
  result<httpResponse> r = fail("not asked");
  std::string body;
  double seconds = 0;
  std::string error() const { return errorOf(r); }
};

answer get(const std::string& url, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  answer a;
  httpRequest rq;
  rq.url = url;
  rq.timeout = limit;
  rq.sink = [&a](std::string_view piece) {
    a.body.append(piece);
    return true;
  };
  auto t0 = clk::now();
  a.r = httpGet(rq);
  a.seconds = std::chrono::duration<double>(clk::now() - t0).count();
  return a;
}

// Fresh settings and transport for every test; saves are counted instead of written.
class Net : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = settings{};
    cfgPath.clear();
    setTransport({});
    setPinSaver([this] { ++saves; });
  }
  void TearDown() override {
    setTransport({});
    setPinSaver([] {});
  }
  // The server host "srv.invalid" never resolves; connections to it go to the local servers.
  void mapServerHost() {
    transportConfig t = *currentTransport();
    t.dial = dialRule{"srv.invalid", "127.0.0.1"};
    setTransport(t);
  }
  std::atomic<int> saves = 0;
  GSettingsProxy desktop;  // the process's memory backend (see main)
};

TEST_F(Net, AnswersRedirectsAndStatusLines) {
  answer a = get(W->valid->origin() + "/");
  ASSERT_TRUE(a.r.ok()) << a.error();
  EXPECT_EQ(a.r->status, 200);
  EXPECT_EQ(a.r->statusLine, "200 OK");
  EXPECT_EQ(a.body, "ok");

  a = get(W->valid->origin() + "/r");
  ASSERT_TRUE(a.r.ok()) << a.error();
  EXPECT_EQ(a.r->status, 200);
  EXPECT_EQ(a.body.size(), 200000u);  // the redirect's own body is not part of the answer
  EXPECT_EQ(a.r->finalURL, W->valid->origin() + "/big?from=r");

  a = get(W->valid->origin() + "/missing");
  ASSERT_TRUE(a.r.ok()) << a.error();
  EXPECT_EQ(a.r->status, 404);
  EXPECT_EQ(a.r->statusLine, "404 Not Found");
  EXPECT_EQ(a.body, "gone");

  a = get(W->valid->origin() + "/loop");
  EXPECT_EQ(a.error(), "stopped after 10 redirects");
}

TEST_F(Net, BodyLimitAndStreamingToDisk) {
  httpRequest rq;
  rq.url = W->valid->origin() + "/big";
  rq.limit = 65536;
  std::string body;
  rq.sink = [&body](std::string_view p) {
    body.append(p);
    return true;
  };
  result<httpResponse> r = httpGet(rq);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(body.size(), 65536u);

  fs::path file = W->p->dir / "download.bin";
  {
    std::ofstream out(file, std::ios::binary);
    rq.url = W->valid->origin() + "/file";
    rq.limit = std::numeric_limits<std::uint64_t>::max();
    rq.sink = [&out](std::string_view p) {
      return static_cast<bool>(out.write(p.data(), static_cast<std::streamsize>(p.size())));
    };
    std::uint64_t last = 0;
    std::int64_t total = 0;
    int calls = 0;
    rq.progress = [&](std::uint64_t got, std::int64_t all) {
      EXPECT_GE(got, last);
      last = got;
      total = all;
      ++calls;
    };
    r = httpGet(rq);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->truncated);
    EXPECT_EQ(last, 3u << 20);
    EXPECT_EQ(total, 3 << 20);
    EXPECT_GT(calls, 1);
  }
  EXPECT_EQ(fs::file_size(file), 3u << 20);
  std::ifstream in(file, std::ios::binary);
  in.seekg(1000001);
  EXPECT_EQ(in.get(), static_cast<unsigned char>(1000001 * 7 + 3));

  rq.url = W->valid->origin() + "/big";
  rq.progress = nullptr;
  rq.sink = [](std::string_view) { return false; };  // for example a full disk
  EXPECT_EQ(errorOf(httpGet(rq)), "the response could not be stored");
  rq.sink = [](std::string_view) -> bool { throw std::runtime_error("receiver broke"); };
  EXPECT_EQ(errorOf(httpGet(rq)), "the response could not be stored");
}

TEST_F(Net, TimeLimitIsHonoured) {
  blackhole silent;
  answer a = get("https://127.0.0.1:" + std::to_string(silent.port) + "/", std::chrono::milliseconds(1500));
  EXPECT_FALSE(a.r.ok());
  EXPECT_GE(a.seconds, 1.45);
  EXPECT_LT(a.seconds, 2.5) << "the limit is for the whole request";
  std::printf("time limit 1500 ms: failed after %.0f ms (%s)\n", a.seconds * 1000, a.error().c_str());
}

TEST_F(Net, GoogleCertsTakesTheFirst64KiBOrNothing) {
  auto keys = [](const std::string& url) {
    result<std::string> r = googleCerts(url);
    return r ? *r : "failed: " + r.error();
  };
  EXPECT_EQ(keys(W->valid->origin() + "/"), "ok");
  EXPECT_EQ(keys(W->valid->origin() + "/big"), std::string(65536, 'x'));
  EXPECT_EQ(keys(W->valid->origin() + "/missing"), "failed: status 404 Not Found");
  EXPECT_EQ(keys(W->unknownCA->origin() + "/").rfind("failed: ", 0), 0u);
  blackhole silent;
  auto t0 = clk::now();
  EXPECT_EQ(keys("https://127.0.0.1:" + std::to_string(silent.port) + "/").rfind("failed: ", 0), 0u);
  double s = std::chrono::duration<double>(clk::now() - t0).count();
  EXPECT_GE(s, 9.9);
  EXPECT_LT(s, 11.0);
}

TEST_F(Net, StandardCheckWithoutPins) {
  // Before the pin check is installed, the library's own verification is in force.
  EXPECT_TRUE(get(W->valid->origin() + "/").r.ok());
  for (server* s : {W->expired.get(), W->wrongName.get(), W->unknownCA.get()})
    EXPECT_FALSE(get(s->origin() + "/").r.ok()) << s->port;
}

std::string pinOfKey(const std::string& key) {
  return trimSpace(sh("openssl pkey -in '" + W->p->key(key) +
                      "' -pubout -outform DER | openssl dgst -sha256 -binary | openssl base64 -A"));
}

TEST_F(Net, FirstContactLearnsThePinOnce) {
  mapServerHost();
  EXPECT_EQ(certPinArgs("https://srv.invalid", systemVerifier()), "");
  // several requests at once, as the watchdog, the updater and a bridge call may make them
  std::vector<std::thread> workers;
  std::atomic<int> okCount = 0;
  for (int i = 0; i < 6; ++i)
    workers.emplace_back([&okCount] { okCount += get(W->valid->origin("srv.invalid") + "/").r.ok(); });
  for (auto& w : workers) w.join();
  EXPECT_EQ(okCount, 6);
  EXPECT_EQ(cfg.CertPins, std::vector<std::string>{pinOfKey("k1")});
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(certPinArgs("https://srv.invalid", systemVerifier()),
            " --ignore-certificate-errors-spki-list=" + pinOfKey("k1"));
  // another host with a valid certificate teaches nothing
  cfg.CertPins.clear();
  ASSERT_TRUE(get(W->valid->origin() + "/").r.ok());
  EXPECT_TRUE(cfg.CertPins.empty());
}

TEST_F(Net, AFifthKeyPushesOutTheOldest) {
  mapServerHost();
  certPinArgs("https://srv.invalid", systemVerifier());
  ASSERT_TRUE(get(W->valid->origin("srv.invalid") + "/").r.ok());
  for (auto& s : W->otherKeys) ASSERT_TRUE(get(s->origin("srv.invalid") + "/").r.ok());
  EXPECT_EQ(cfg.CertPins,
            (std::vector<std::string>{pinOfKey("k5"), pinOfKey("k4"), pinOfKey("k3"), pinOfKey("k2")}));
}

TEST_F(Net, APinnedKeyExcusesTimeOnly) {
  mapServerHost();
  certPinArgs("https://srv.invalid", systemVerifier());
  answer a = get(W->expired->origin("srv.invalid") + "/");
  EXPECT_EQ(a.error(), "certificate has expired");  // nothing pinned yet

  ASSERT_TRUE(get(W->valid->origin("srv.invalid") + "/").r.ok());  // learns k1
  a = get(W->expired->origin("srv.invalid") + "/");
  EXPECT_TRUE(a.r.ok()) << a.error();
  EXPECT_EQ(a.body, "ok");
  // the same key on another host, a wrong name or an unknown issuer: refused all the same
  EXPECT_EQ(get(W->expired->origin() + "/").error(), "certificate has expired");
  EXPECT_EQ(get(W->wrongName->origin("srv.invalid") + "/").error(), "hostname mismatch");
  EXPECT_EQ(get(W->unknownCA->origin("srv.invalid") + "/").error(), "unable to get local issuer certificate");
}

// The certificate alone, DER, as a server would send it.
std::vector<std::string> derChain(const std::string& name) {
  fs::path der = W->p->dir / (name + ".der");
  sh("openssl x509 -in '" + W->p->cert(name) + "' -outform DER -out '" + der.string() + "'");
  std::ifstream in(der, std::ios::binary);
  return {std::string(std::istreambuf_iterator<char>(in), {})};
}

TEST_F(Net, VerificationAtAChosenTime) {
  const certVerifier& v = systemVerifier();
  auto chain = derChain("valid");
  auto end = v.notAfter(chain[0]);
  ASSERT_TRUE(end);
  EXPECT_EQ(errorOf(v.verify(chain, "srv.invalid", std::nullopt)), "");
  EXPECT_EQ(errorOf(v.verify(chain, "127.0.0.1", std::nullopt)), "");
  EXPECT_EQ(errorOf(v.verify(chain, "srv.invalid", *end - 60)), "");
  EXPECT_EQ(errorOf(v.verify(chain, "srv.invalid", *end + 60)), "certificate has expired");
  EXPECT_EQ(errorOf(v.verify(chain, "wrong.invalid", std::nullopt)), "hostname mismatch");
  EXPECT_EQ(v.spkiPin(chain[0]), pinOfKey("k1"));
}

TEST_F(Net, BrowserExcusesOnlyTimeErrorsOfAKeyPinnedAtStart) {
  const std::string leaf = derChain("expired")[0];
  cfg.CertPins = {pinOfKey("k1")};
  certPinArgs("https://srv.invalid", systemVerifier());
  cfg.CertPins = {pinOfKey("k2")};  // learned later: reaches the browser only at the next start
  const auto expired = G_TLS_CERTIFICATE_EXPIRED, early = G_TLS_CERTIFICATE_NOT_ACTIVATED;
  EXPECT_TRUE(pinExcuses(expired, "srv.invalid", leaf));
  EXPECT_TRUE(pinExcuses(early, "srv.invalid", leaf));
  EXPECT_TRUE(pinExcuses(GTlsCertificateFlags(expired | early), "srv.invalid", leaf));
  EXPECT_FALSE(pinExcuses(GTlsCertificateFlags(0), "srv.invalid", leaf));
  EXPECT_FALSE(
      pinExcuses(GTlsCertificateFlags(expired | G_TLS_CERTIFICATE_BAD_IDENTITY), "srv.invalid", leaf));
  EXPECT_FALSE(pinExcuses(GTlsCertificateFlags(expired | G_TLS_CERTIFICATE_UNKNOWN_CA), "srv.invalid", leaf));
  EXPECT_FALSE(pinExcuses(expired, "other.invalid", leaf));
  EXPECT_FALSE(pinExcuses(expired, "srv.invalid", derChain("valid-k2")[0]));
}

// The real clock moved past the expiry of the server's certificate, in a separate process.
TEST_F(Net, PinnedServerWorksWithTheClockPastExpiry) {
  const std::string probe = NET_PROBE " '" + W->p->caFile() + "' ";
  const std::string pin = pinOfKey("k1");
  auto run = [&](server& s, const std::string& pins) {
    return trimSpace(sh("FAKETIME_DONT_FAKE_MONOTONIC=1 faketime -f +400d " + probe +
                        s.origin("srv.invalid") + " " + pins));
  };
  EXPECT_EQ(run(*W->valid, pin), "status 200");
  EXPECT_EQ(run(*W->valid, ""), "error: certificate has expired");
  EXPECT_EQ(run(*W->valid, pinOfKey("k2")), "error: certificate has expired");
  EXPECT_EQ(run(*W->wrongName, pin), "error: hostname mismatch");
  EXPECT_EQ(trimSpace(sh(probe + W->valid->origin("srv.invalid"))), "status 200");  // the real clock
}

TEST_F(Net, DnsFallbackReachesTheLastAddressWithTheNameChecked) {
  int lookups = 0;
  ipv4Lookup counting = [&lookups](const std::string& host, std::chrono::milliseconds limit) {
    ++lookups;
    return lookupIPv4(host, limit);
  };
  cfg.LastIP = "127.0.0.1";
  const std::string origin = W->valid->origin("srv.invalid");
  auto t0 = clk::now();
  EXPECT_EQ(dnsFallbackArgs(origin, counting), " --host-resolver-rules=\"MAP srv.invalid 127.0.0.1\"");
  EXPECT_LT(std::chrono::duration<double>(clk::now() - t0).count(), 4.5);
  EXPECT_EQ(lookups, 1);

  answer a = get(origin + "/");
  ASSERT_TRUE(a.r.ok()) << a.error();
  EXPECT_EQ(a.body, "ok");
  EXPECT_TRUE(get(W->otherKeys[0]->origin("srv.invalid") + "/").r.ok());  // any port of the host
  EXPECT_FALSE(get(W->wrongName->origin("srv.invalid") + "/").r.ok());    // the name is still checked
  EXPECT_FALSE(get(W->valid->origin("other.invalid") + "/").r.ok());      // other hosts: untouched

  EXPECT_EQ(dnsFallbackArgs(W->valid->origin(), counting), "");
  EXPECT_EQ(lookups, 1);  // an IP literal is never looked up
}

// GNOME's proxy setting, in the process's memory backend.
void desktopProxy(const char* mode, const char* proto = nullptr, const char* host = "", int port = 0) {
  GSettings* s = g_settings_new("org.gnome.system.proxy");
  for (const char* p : {"https", "http", "socks"}) {
    GSettings* c = g_settings_get_child(s, p);
    bool chosen = proto && std::string(proto) == p;
    g_settings_set_string(c, "host", chosen ? host : "");
    g_settings_set_int(c, "port", chosen ? port : 0);
    g_object_unref(c);
  }
  g_settings_set_string(s, "mode", mode);
  g_object_unref(s);
}

std::string lastLogLine() {
  std::ifstream in(startLogPath());
  std::string line, last;
  while (std::getline(in, line)) last = line;
  return last.size() > 20 ? last.substr(20) : last;  // without the time stamp
}

class NetProxy : public Net {
 protected:
  static void SetUpTestSuite() {
    httpPort = freePort();
    socksPort = freePort();
    fs::path conf = W->p->dir / "tinyproxy.conf";
    // Outgoing connections of each proxy leave from their own loopback address, so the server
    // sees which way a request came.
    std::ofstream(conf) << "Port " << httpPort
                        << "\nListen 127.0.0.1\nBind 127.0.0.3\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                           "LogLevel Critical\nDisableViaHeader Yes\n";
    http = new child({"tinyproxy", "-d", "-c", conf.string()});
    socks = new child({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socksPort), "-b", "127.0.0.2"});
    waitForPort(httpPort);
    waitForPort(socksPort);
  }
  static void TearDownTestSuite() {
    delete http;
    delete socks;
  }
  void TearDown() override {
    desktopProxy("none");
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) unsetenv(v);
    Net::TearDown();
  }
  // Which way a request reached the server: "127.0.0.3" through the HTTP proxy, "127.0.0.2"
  // through the SOCKS5 proxy, "127.0.0.1" directly.
  static std::string via() {
    answer a = get(W->valid->origin() + "/");
    if (!a.r) return "error: " + a.error();
    return W->valid->lastPeer();
  }
  static inline int httpPort = 0, socksPort = 0;
  static inline child *http = nullptr, *socks = nullptr;
};

TEST_F(NetProxy, SystemModeFollowsTheDesktopSettingPerRequest) {
  desktopProxy("manual", "https", "127.0.0.1", httpPort);
  applyNetMode(desktop, envVar);
  EXPECT_EQ(lastLogLine(), "net: system proxy http://127.0.0.1:" + std::to_string(httpPort));
  EXPECT_EQ(via(), "127.0.0.3");

  desktopProxy("manual", "socks", "127.0.0.1", socksPort);
  EXPECT_EQ(via(), "127.0.0.2");

  desktopProxy("none");  // switched off while running: the next request goes out directly
  EXPECT_EQ(via(), "127.0.0.1");

  desktopProxy("manual", "http", "127.0.0.1", freePort());  // nothing listens there
  EXPECT_NE(via().rfind("error: ", 0), std::string::npos) << "no fallback to a direct connection";
}

TEST_F(NetProxy, EnvironmentWhenTheDesktopHasNone) {
  applyNetMode(desktop, envVar);
  EXPECT_EQ(lastLogLine(), "net: system (no proxy set)");
  setenv("https_proxy", ("127.0.0.1:" + std::to_string(httpPort)).c_str(), 1);
  EXPECT_EQ(via(), "127.0.0.3");
  setenv("HTTPS_PROXY", ("socks5://127.0.0.1:" + std::to_string(socksPort)).c_str(), 1);
  EXPECT_EQ(via(), "127.0.0.2");
  setenv("NO_PROXY", "localhost,127.0.0.1", 1);
  EXPECT_EQ(via(), "127.0.0.1");
}

TEST_F(NetProxy, DirectModeNeverUsesAProxy) {
  cfg.Net = "direct";
  desktopProxy("manual", "https", "127.0.0.1", httpPort);
  setenv("HTTPS_PROXY", ("127.0.0.1:" + std::to_string(httpPort)).c_str(), 1);
  applyNetMode(desktop, envVar);
  EXPECT_EQ(lastLogLine(), "net: direct");
  EXPECT_EQ(via(), "127.0.0.1");
}

TEST_F(Net, PublishedArgumentsAndTheirLogLines) {
  cfg.Net = "direct";
  cfg.LowMode = true;
  cfg.CertPins = {"bmV3", "b2xk"};
  publishBrowserArgs("https://127.0.0.1:9", desktop);
  const char* env = getenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS");
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(
      std::string(env),
      "--disk-cache-size=262144000 --autoplay-policy=no-user-gesture-required "
      "--disable-features=HardwareMediaKeyHandling,CalculateNativeWinOcclusion "
      "--disable-renderer-backgrounding "
      "--disable-background-timer-throttling --force-gpu-mem-available-mb=96 --disable-smooth-scrolling "
      "--num-raster-threads=1 --no-proxy-server --ignore-certificate-errors-spki-list=bmV3,b2xk");
  EXPECT_EQ(lastLogLine(), "webview args: " + std::string(env));
  auto t = currentTransport();
  EXPECT_FALSE(t->dial);
  EXPECT_TRUE(t->check);
  ASSERT_TRUE(t->proxy);
  EXPECT_EQ(t->proxy("https://x.example/"), "");
}

}  // namespace
}  // namespace talvorn
