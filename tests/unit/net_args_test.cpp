#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "base/fspath.h"
#include "base/os.h"
#include "base/settings.h"
#include "build_config.h"
#include "net/certpin.h"
#include "net/dnsfallback.h"
#include "net/launchargs.h"
#include "net/transport.h"
#include "net/url.h"
#include "programdir.h"

namespace talvorn {
namespace {

const std::string fixed =
    " --autoplay-policy=no-user-gesture-required --disable-features=HardwareMediaKeyHandling,"
    "CalculateNativeWinOcclusion --disable-renderer-backgrounding --disable-background-timer-throttling";
const std::string lite = " --force-gpu-mem-available-mb=96 --disable-smooth-scrolling --num-raster-threads=1";
const std::string safe = " --disable-gpu --disable-gpu-compositing";

TEST(NetBrowserArgs, SettingsRows) {
  struct Case {
    std::int64_t cacheMB;
    bool low, noGpu;
    const char* net;
    std::string want;
  };
  const Case cases[] = {
      {0, false, false, "", "--disk-cache-size=262144000" + fixed},
      {49, false, false, "", "--disk-cache-size=262144000" + fixed},
      {-5, false, false, "", "--disk-cache-size=262144000" + fixed},
      {50, false, false, "", "--disk-cache-size=52428800" + fixed},
      {1024, false, false, "", "--disk-cache-size=1073741824" + fixed},
      {0, true, true, "", "--disk-cache-size=262144000" + fixed + lite + safe},
      {0, false, true, "direct", "--disk-cache-size=262144000" + fixed + safe + " --no-proxy-server"},
      {0, false, false, "Direct", "--disk-cache-size=262144000" + fixed},
      {0, false, false, "system", "--disk-cache-size=262144000" + fixed},
      // a huge setting stays a positive size instead of overflowing
      {std::numeric_limits<std::int64_t>::max(), false, false, "",
       "--disk-cache-size=9223372036853727232" + fixed},  // 2^63 - 2^20, the largest whole MiB
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cacheMB);
    settings s;
    s.CacheMB = c.cacheMB;
    s.LowMode = c.low;
    s.NoGPU = c.noGpu;
    s.Net = c.net;
    EXPECT_EQ(settingsArgs(s), c.want);
  }
}

// The failure's text, or "" for a success.
std::string errorOf(const result<>& r) {
  return r ? "" : r.error();
}

// A program folder of its own for every test; keeps cfg, its file and the transport as they were.
class NetState : public ::testing::Test {
 protected:
  void SetUp() override {
    savedCfg = cfg;
    savedPath = cfgPath;
    cfg = settings{};
    cfgPath = (dir / "desktop.json").string();
    setTransport({});
    setPinSaver([this] { ++saves; });
  }
  void TearDown() override {
    cfg = savedCfg;
    cfgPath = savedPath;
    setTransport({});
    setPinSaver([] {});
  }
  std::string savedFile() {
    std::ifstream in(cfgPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  settings savedCfg;
  std::string savedPath;
  ownProgramDir own{"talvorn-net"};
  const std::filesystem::path& dir = own.path();
  int saves = 0;
};

struct fakeResolver {
  std::optional<std::vector<std::string>> answer;
  std::vector<std::string> asked;
  ipv4Lookup fn() {
    return [this](const std::string& host, std::chrono::milliseconds limit) {
      asked.push_back(host);
      EXPECT_EQ(limit, std::chrono::milliseconds(4000));
      return answer;
    };
  }
};

using NetDnsFallback = NetState;

// A resolver that answers (the name it was given) only once the test opens the gate.
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false, answered = false;
} resolverGate;

std::optional<std::vector<std::string>> gatedResolver(const std::string& host) {
  std::unique_lock lock(resolverGate.mu);
  resolverGate.cv.wait(lock, [] { return resolverGate.open; });
  resolverGate.answered = true;
  resolverGate.cv.notify_all();
  return std::vector<std::string>{host};
}

std::optional<std::vector<std::string>> echoResolver(const std::string& host) {
  return std::vector<std::string>{host};
}

TEST(NetLookup, AbandonsASlowResolverAtTheLimit) {
  using namespace std::chrono;
  auto t0 = steady_clock::now();
  {
    std::string name = "203.0.113.1";
    EXPECT_FALSE(withinLimit(gatedResolver, name, milliseconds(200)));
  }  // the caller's name is gone while the lookup still runs
  auto took = steady_clock::now() - t0;
  EXPECT_GE(took, milliseconds(200));
  EXPECT_LT(took, milliseconds(2200)) << "the limit, not the resolver, ends the wait";
  {
    std::unique_lock lock(resolverGate.mu);
    resolverGate.open = true;
    resolverGate.cv.notify_all();
    resolverGate.cv.wait(lock, [] { return resolverGate.answered; });
  }
  EXPECT_EQ(withinLimit(echoResolver, "203.0.113.2", seconds(4)),
            std::optional(std::vector<std::string>{"203.0.113.2"}));
}

TEST(NetLookup, SystemResolver) {
  auto local = lookupIPv4("localhost", std::chrono::seconds(4));
  ASSERT_TRUE(local && !local->empty());
  EXPECT_EQ(local->front(), "127.0.0.1");
  auto none = lookupIPv4("no-such-host.invalid", std::chrono::seconds(4));
  EXPECT_TRUE(!none || none->empty());
}

TEST_F(NetDnsFallback, NoLookupWithoutAHostName) {
  fakeResolver r;
  cfg.LastIP = "198.51.100.1";
  for (const char* origin :
       {"https://203.0.113.9", "https://[2001:db8::1]:8443", "https://127.1", "https://010.0.0.1",
        "https://0x7f.1:8443", "https://2130706433", "nonsense", "file:///x", ""})
    EXPECT_EQ(dnsFallbackArgs(origin, r.fn()), "") << origin;
  EXPECT_TRUE(r.asked.empty());
  EXPECT_EQ(cfg.LastIP, "198.51.100.1");
  EXPECT_FALSE(currentTransport()->dial);
}

TEST_F(NetDnsFallback, ResolvingRefreshesLastIPAndSavesOnlyOnChange) {
  fakeResolver r;
  r.answer = std::vector<std::string>{"203.0.113.7", "203.0.113.8"};
  EXPECT_EQ(dnsFallbackArgs("https://srv.example:8443/x", r.fn()), "");
  EXPECT_EQ(r.asked, std::vector<std::string>{"srv.example"});
  EXPECT_EQ(cfg.LastIP, "203.0.113.7");
  EXPECT_NE(savedFile().find("\"lastIp\": \"203.0.113.7\""), std::string::npos);
  EXPECT_FALSE(currentTransport()->dial);

  std::filesystem::remove(cfgPath);
  EXPECT_EQ(dnsFallbackArgs("https://srv.example", r.fn()), "");
  EXPECT_FALSE(std::filesystem::exists(cfgPath));  // same address: no save
}

TEST_F(NetDnsFallback, UnresolvedHostMapsToLastIP) {
  fakeResolver r;
  for (auto answer : {std::optional<std::vector<std::string>>{}, std::optional(std::vector<std::string>{})}) {
    r.answer = answer;
    setTransport({});
    cfg.LastIP = "203.0.113.7";
    EXPECT_EQ(dnsFallbackArgs("https://srv.example:8443", r.fn()),
              " --host-resolver-rules=\"MAP srv.example 203.0.113.7\"");
    auto t = currentTransport();
    ASSERT_TRUE(t->dial);
    EXPECT_EQ(t->dial->target("srv.example:8443"), "203.0.113.7:8443");
    EXPECT_EQ(t->dial->target("srv.example:80"), "203.0.113.7:80");
    EXPECT_EQ(t->dial->target("other.example:8443"), "other.example:8443");
  }
}

TEST_F(NetDnsFallback, BuiltInAddressOnlyForTheDefaultHost) {
  fakeResolver r;
  std::string defaultHost = hostnameOf(build::defaultOrigin);
  EXPECT_EQ(dnsFallbackArgs(build::defaultOrigin, r.fn()),
            " --host-resolver-rules=\"MAP " + defaultHost + " " + build::fallbackIPv4 + "\"");
  setTransport({});
  EXPECT_EQ(dnsFallbackArgs("https://elsewhere.example", r.fn()), "");
  EXPECT_FALSE(currentTransport()->dial);
  EXPECT_EQ(cfg.LastIP, "");
}

TEST_F(NetDnsFallback, KeepsTheTransportsOtherHooks) {
  fakeResolver r;
  cfg.LastIP = "203.0.113.7";
  transportConfig t;
  t.proxy = [](const std::string&) { return std::string("http://p.lan:1"); };
  setTransport(t);
  dnsFallbackArgs("https://srv.example", r.fn());
  ASSERT_TRUE(currentTransport()->proxy);
  EXPECT_EQ(currentTransport()->proxy("https://x/"), "http://p.lan:1");
}

// A well-formed pin (base64 of 32 bytes) that shows its name at the front.
std::string pinOf(const std::string& name) {
  std::string p = name;
  p.resize(42, 'A');
  return p + "A=";
}

// A verifier whose answers depend only on the leaf's text: "name@notBefore-notAfter/key/issuer".
class fakeVerifier : public certVerifier {
 public:
  std::int64_t now = 1000;
  struct leaf {
    std::string name, key, issuer;
    std::int64_t from, to;
  };
  static leaf parse(const std::string& der) {
    leaf l;
    auto at = der.find('@'), dash = der.find('-'), s1 = der.find('/'), s2 = der.rfind('/');
    l.name = der.substr(0, at);
    l.from = std::stoll(der.substr(at + 1, dash - at - 1));
    l.to = std::stoll(der.substr(dash + 1, s1 - dash - 1));
    l.key = der.substr(s1 + 1, s2 - s1 - 1);
    l.issuer = der.substr(s2 + 1);
    return l;
  }
  result<> verify(const std::vector<std::string>& chain, const std::string& name,
                  std::optional<std::int64_t> when) const override {
    ++calls;
    leaf l = parse(chain[0]);
    if (l.issuer != "trusted") return fail("unable to get local issuer certificate");
    if (l.name != name) return fail("Hostname mismatch");
    std::int64_t t = when.value_or(now);
    if (t > l.to) return fail("certificate has expired");
    if (t < l.from) return fail("certificate is not yet valid");
    return {};
  }
  std::optional<std::int64_t> notAfter(const std::string& der) const override { return parse(der).to; }
  std::string spkiPin(const std::string& der) const override { return pinOf("pin" + parse(der).key); }
  mutable int calls = 0;
};

using NetPins = NetState;

TEST_F(NetPins, ListRules) {
  const std::string a = pinOf("a"), b = pinOf("b"), c = pinOf("c"), d = pinOf("d"), e = pinOf("e");
  EXPECT_TRUE(rememberPin(a));
  EXPECT_FALSE(rememberPin(a));
  EXPECT_EQ(saves, 1);
  for (const auto& p : {b, c, d}) rememberPin(p);
  EXPECT_EQ(cfg.CertPins, (std::vector<std::string>{d, c, b, a}));
  EXPECT_TRUE(rememberPin(e));
  EXPECT_EQ(cfg.CertPins, (std::vector<std::string>{e, d, c, b}));
  EXPECT_FALSE(rememberPin(c));  // a known pin keeps its place
  EXPECT_EQ(cfg.CertPins, (std::vector<std::string>{e, d, c, b}));
  EXPECT_EQ(saves, 5);
  EXPECT_TRUE(hasPin(b));
  EXPECT_FALSE(hasPin(a));
  // only the shape of a pin is ever learned: the list reaches the browser's argument text
  EXPECT_FALSE(rememberPin(pinOf("f") + " --remote-debugging-port=9222"));
  EXPECT_EQ(cfg.CertPins, (std::vector<std::string>{e, d, c, b}));
}

TEST_F(NetPins, SwitchText) {
  fakeVerifier v;
  EXPECT_EQ(certPinArgs("https://srv.example", v), "");
  EXPECT_TRUE(currentTransport()->check);
  cfg.CertPins = {"new=", "old="};
  EXPECT_EQ(certPinArgs("https://srv.example", v), " --ignore-certificate-errors-spki-list=new=,old=");
  EXPECT_EQ(browserPins().host, "srv.example");
  setTransport({});
  EXPECT_EQ(certPinArgs("not a url", v), "");
  EXPECT_FALSE(currentTransport()->check);  // no host: the standard verification stays
}

TEST_F(NetPins, ConnectionCheck) {
  fakeVerifier v;
  const std::string host = "srv.example";
  auto check = [&](const std::string& leaf, const std::string& name = "srv.example") {
    return errorOf(checkConnection(v, host, {leaf, "intermediate"}, name));
  };
  EXPECT_EQ(errorOf(checkConnection(v, host, {}, host)), "no certificate");

  // valid for another host: accepted, nothing learned
  EXPECT_EQ(check("other.example@0-2000/k0/trusted", "other.example"), "");
  EXPECT_TRUE(cfg.CertPins.empty());
  // first contact with the server learns its pin, once
  EXPECT_EQ(check("srv.example@0-2000/k1/trusted"), "");
  EXPECT_EQ(check("srv.example@0-2000/k1/trusted"), "");
  EXPECT_EQ(cfg.CertPins, std::vector<std::string>{pinOf("pink1")});
  EXPECT_EQ(saves, 1);

  v.now = 5000;  // past expiry (or a clock running ahead)
  EXPECT_EQ(check("srv.example@0-2000/k1/trusted"), "");
  EXPECT_EQ(check("srv.example@0-2000/k9/trusted"), "certificate has expired");  // not pinned
  EXPECT_EQ(check("other.example@0-2000/k1/trusted", "other.example"), "certificate has expired");
  // a pinned key excuses time only: another name or issuer still fails
  EXPECT_EQ(check("wrong.example@0-2000/k1/trusted"), "Hostname mismatch");
  EXPECT_EQ(check("srv.example@0-2000/k1/unknown"), "unable to get local issuer certificate");
  // a clock behind the certificate's start
  v.now = 10;
  EXPECT_EQ(check("srv.example@100-2000/k1/trusted"), "");
  // checked as at one minute before expiry: a certificate valid for less than that stays refused
  EXPECT_EQ(check("srv.example@1950-2000/k1/trusted"), "certificate is not yet valid");
  EXPECT_EQ(cfg.CertPins, std::vector<std::string>{pinOf("pink1")});
}

TEST_F(NetPins, NoPinsNoSwitch) {
  fakeVerifier v;
  v.now = 5000;
  EXPECT_EQ(errorOf(checkConnection(v, "srv.example", {"srv.example@0-2000/k1/trusted"}, "srv.example")),
            "certificate has expired");
  EXPECT_EQ(v.calls, 1);  // no second verification without a pin
}

}  // namespace
}  // namespace talvorn
