#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "../transport/request.h"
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
  // Declared first so it is destroyed last, after the pki and the servers that use its files.
  tempDir dir{"talvorn-net"};
  std::unique_ptr<pki> p;
  std::unique_ptr<server> valid, expired, wrongName, unknownCA;
  std::vector<std::unique_ptr<server>> otherKeys;  // keys k2..k5
};
// Set in SetUp and deleted in TearDown; tests read it only in between.
world* W = nullptr;

const char* names = "DNS:srv.invalid,DNS:other.invalid,IP:127.0.0.1";

class netWorld : public ::testing::Environment {
 public:
  void SetUp() override {
    W = new world;
    W->p = std::make_unique<pki>(W->dir.path());
    pki& p = *W->p;
    // Every server built by this lambda presents key k1, so they all share one pin.
    auto start = [&p](const std::string& name) {
      return std::make_unique<server>(p.cert(name), p.key("k1"));
    };
    W->valid = start(p.issue("valid", "k1", names));
    // Valid from 2020-01-01 for 30 days, so it has already expired under the real clock.
    W->expired = start(p.issue("expired", "k1", names, "ca", "2020-01-01 00:00:00", 30));
    W->wrongName = start(p.issue("wrong", "k1", "DNS:wrong.invalid"));
    // Signed by ca2, which is never bound as a system root, so its issuer is unknown to
    // verification.
    W->unknownCA = start(p.issue("unknown", "k1", names, "ca2"));
    // Four more keys give four more pins for the same names, enough to fill and overflow the pin
    // list.
    for (int k = 2; k <= 5; ++k) {
      std::string key = "k" + std::to_string(k);
      p.issue("valid-" + key, key, names);
      W->otherKeys.push_back(std::make_unique<server>(p.cert("valid-" + key), p.key(key)));
    }
    // The test CA is a system root for this process and its children alone (a private mount).
    bindOver(p.caFile(), "/etc/ssl/certs/ca-certificates.crt");
  }
  void TearDown() override { delete W; }
};
// Registering at static initialisation makes gtest run SetUp before the first test and TearDown
// after the last.
const auto* registered = ::testing::AddGlobalTestEnvironment(new netWorld);

class Net : public transportTest {
 protected:
  // The server host "srv.invalid" never resolves; connections to it go to the local servers.
  void mapServerHost() {
    transportConfig t = *currentTransport();
    t.dial = dialRule{"srv.invalid", "127.0.0.1"};
    setTransport(t);
  }
  GSettingsProxy desktop;  // the process's memory backend (see main)
};

TEST_F(Net, GoogleCertsTakesTheFirst64KiBOrNothing) {
  auto keys = [](const std::string& url) {
    result<std::string> r = googleCerts(url);
    return r ? *r : "failed: " + r.error();
  };
  // The checks below expect at most 65536 bytes of the 200000-byte body, a failure on 404 or an
  // unknown issuer, and a timeout of about ten seconds on a silent server.
  EXPECT_EQ(keys(W->valid->origin() + "/"), "ok");
  EXPECT_EQ(keys(W->valid->origin() + "/big"), std::string(65536, 'x'));
  EXPECT_EQ(keys(W->valid->origin() + "/missing"), "failed: status 404 Not Found");
  // rfind at position 0 tests only the prefix, so the wording of the verification error does not
  // matter.
  EXPECT_EQ(keys(W->unknownCA->origin() + "/").rfind("failed: ", 0), 0u);
  blackhole silent;
  auto t0 = clk::now();
  EXPECT_EQ(keys("https://127.0.0.1:" + std::to_string(silent.port) + "/").rfind("failed: ", 0), 0u);
  double s = std::chrono::duration<double>(clk::now() - t0).count();
  EXPECT_GE(s, 9.9);
  EXPECT_LT(s, 11.0);
}

// Base64 of the SHA-256 of the public key's DER form, the format compared with cfg.CertPins and
// placed in --ignore-certificate-errors-spki-list.
std::string pinOfKey(const std::string& key) {
  return trimSpace(sh("openssl pkey -in '" + W->p->key(key) +
                      "' -pubout -outform DER | openssl dgst -sha256 -binary | openssl base64 -A"));
}

TEST_F(Net, FirstContactLearnsThePinOnce) {
  mapServerHost();
  // Before any contact the pin list is empty, so no flag is added.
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
  // After k1 and then k2 to k5 the newest pin comes first and four are kept, so k1 is the one
  // dropped.
  EXPECT_EQ(cfg.CertPins,
            (std::vector<std::string>{pinOfKey("k5"), pinOfKey("k4"), pinOfKey("k3"), pinOfKey("k2")}));
}

// The real clock moved past the expiry of the server's certificate, in a separate process.
TEST_F(Net, PinnedServerWorksWithTheClockPastExpiry) {
  const std::string probe = NET_PROBE " ";
  const std::string pin = pinOfKey("k1");
  auto run = [&](server& s, const std::string& pins) {
    // faketime moves the wall clock 400 days ahead, past the certificate's 365 days;
    // FAKETIME_DONT_FAKE_MONOTONIC keeps timeouts on real time.
    return trimSpace(sh("FAKETIME_DONT_FAKE_MONOTONIC=1 faketime -f +400d " + probe +
                        s.origin("srv.invalid") + " " + pins));
  };
  EXPECT_EQ(run(*W->valid, pin), "status 200");
  // Without a pin, or with k2's pin that does not match k1, the expiry is not excused.
  EXPECT_EQ(run(*W->valid, ""), "error: certificate has expired");
  EXPECT_EQ(run(*W->valid, pinOfKey("k2")), "error: certificate has expired");
  // A matching pin does not excuse the name: "wrong" names only wrong.invalid.
  EXPECT_EQ(run(*W->wrongName, pin), "error: hostname mismatch");
  EXPECT_EQ(trimSpace(sh(probe + W->valid->origin("srv.invalid"))), "status 200");  // the real clock
}

// The check hooks into OpenSSL's verification: over another TLS library it would not run at all.
TEST_F(Net, ALibraryWithAnotherTLSRefusesEveryRequest) {
  // The TLS probe links a libcurl built on GnuTLS, so the start check and the request must both
  // refuse.
  std::string out = sh(NET_TLS_PROBE " " + W->valid->origin() + "/");
  EXPECT_NE(out.find("check: the HTTP library's TLS is GnuTLS/"), std::string::npos) << out;
  EXPECT_NE(out.find("request: the HTTP library's TLS is GnuTLS/"), std::string::npos) << out;
  EXPECT_EQ(W->valid->lastPeer(), "") << "nothing went out";
}

TEST_F(Net, DnsFallbackReachesTheLastAddressWithTheNameChecked) {
  int lookups = 0;
  // Wraps lookupIPv4 to count how often the fallback asks.
  ipv4Lookup counting = [&lookups](const std::string& host, std::chrono::milliseconds limit) {
    ++lookups;
    return lookupIPv4(host, limit);
  };
  cfg.LastIP = "127.0.0.1";
  const std::string origin = W->valid->origin("srv.invalid");
  auto t0 = clk::now();
  EXPECT_EQ(dnsFallbackArgs(origin, counting), " --host-resolver-rules=\"MAP srv.invalid 127.0.0.1\"");
  // The whole call, failed lookup included, must finish within 4.5 seconds.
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
  // A line of 20 characters or fewer is returned whole.
  return last.size() > 20 ? last.substr(20) : last;  // without the time stamp
}

class NetProxy : public Net {
 protected:
  // Proxies start once per suite on ports from freePort; waitForPort holds the tests until both
  // accept.
  static void SetUpTestSuite() {
    httpPort = freePort();
    socksPort = freePort();
    fs::path conf = W->p->dir / "tinyproxy.conf";
    // Outgoing connections of each proxy leave from their own loopback address, so the server
    // sees which way a request came.
    std::ofstream(conf) << "Port " << httpPort
                        << "\nListen 127.0.0.1\nBind 127.0.0.3\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                           "LogLevel Critical\nDisableViaHeader Yes\n";
    // -d keeps tinyproxy in the foreground, so child's pid is the proxy itself and the destructor
    // ends it.
    http = new child({"tinyproxy", "-d", "-c", conf.string()});
    socks = new child({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socksPort), "-b", "127.0.0.2"});
    waitForPort(httpPort);
    waitForPort(socksPort);
  }
  static void TearDownTestSuite() {
    delete http;
    delete socks;
  }
  void SetUp() override {
    Net::SetUp();
    mapServerHost();  // through a proxy as well
  }
  void TearDown() override {
    // Resets the desktop setting and drops the proxy variables so one test's route does not reach
    // the next.
    desktopProxy("none");
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) unsetenv(v);
    Net::TearDown();
  }
  // Which way a request reached the server: "127.0.0.3" through the HTTP proxy, "127.0.0.2"
  // through the SOCKS5 proxy, "127.0.0.1" directly.
  static std::string via(const std::string& origin = W->valid->origin("srv.invalid")) {
    answer a = get(origin + "/");
    if (!a.r) return "error: " + a.error();
    // Returns the address the valid server last saw, or "error: ..." when the request failed.
    return W->valid->lastPeer();
  }
  static inline int httpPort = 0, socksPort = 0;
  static inline child *http = nullptr, *socks = nullptr;
};

TEST_F(NetProxy, SystemModeFollowsTheDesktopSettingPerRequest) {
  desktopProxy("manual", "https", "127.0.0.1", httpPort);
  // Called once; the later changes to the desktop setting must take effect without calling it
  // again.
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
  EXPECT_EQ(via(W->valid->origin()), "127.0.0.1") << "a loopback address is never sent to a proxy";
  // ".invalid:PORT" matches srv.invalid only on the valid server's port, so that request goes
  // direct.
  setenv("NO_PROXY", (".invalid:" + std::to_string(W->valid->port)).c_str(), 1);
  EXPECT_EQ(via(), "127.0.0.1");
}

TEST_F(NetProxy, DirectModeNeverUsesAProxy) {
  // "direct" must win over both the desktop proxy and HTTPS_PROXY set below.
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
  // Direct mode leaves no dial rule, keeps the check, and its proxy function answers "" for any
  // URL.
  EXPECT_FALSE(t->dial);
  EXPECT_TRUE(t->check);
  ASSERT_TRUE(t->proxy);
  EXPECT_EQ(t->proxy("https://x.example/"), "");
}

}  // namespace
}  // namespace talvorn
