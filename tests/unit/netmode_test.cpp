/*
 * Tests that applyNetMode reads cfg.Net, picks a direct or a system proxy mode, writes one
 * start-log line naming the choice and puts a proxy function on the current transport. A fake
 * desktop proxy source counts how often it is queried. A lambda over the test's own map stands in
 * for the environment, so a test can change both sources between calls to the installed function.
 * The fixture resets the shared settings and the transport around each test. It also gives each
 * test its own program folder, so lastLogLine reads only this test's start log.
 */
#include "net/netmode.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "base/fspath.h"
#include "base/os.h"
#include "base/settings.h"
#include "base/startlog.h"
#include "net/transport.h"
#include "programdir.h"

namespace talvorn {
namespace {

namespace fs = std::filesystem;

// The desktop's proxy setting as the test sets it, counting how often it is asked.
class fakeProxySource final : public ProxySource {
 public:
  // Counts every call even though the method is const, which is why asked is mutable; tests
  // compare the count before and after to prove how often the proxy function consults the desktop.
  std::optional<url> current() const override {
    ++asked;
    return setting;
  }
  std::optional<url> setting;
  mutable int asked = 0;
};

// A program folder of its own (for the start log), default settings and a fresh transport.
class NetMode : public ::testing::Test {
 protected:
  void SetUp() override {
    // cfg is shared program state guarded by cfgMu, so it is replaced with defaults only under
    // that lock.
    std::lock_guard lock(cfgMu);
    cfg = settings{};
    // Starting from an empty transport keeps dial or check steps set by an earlier test from
    // surviving into this one.
    setTransport({});
  }
  void TearDown() override { setTransport({}); }
  envReader env() {
    // The lambda captures this and looks vars up at call time, so assigning vars after
    // applyNetMode still changes what the installed proxy function sees.
    return [this](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      return it == vars.end() ? std::nullopt : std::optional(it->second);
    };
  }
  std::string lastLogLine() {
    std::ifstream in(u8path(startLogPath()));
    std::string line, last;
    while (std::getline(in, line)) last = line;
    // Each start-log line begins with a 20-character time stamp; a line of 20 characters or fewer
    // is returned whole.
    return last.size() > 20 ? last.substr(20) : last;  // without the time stamp
  }
  // Constructed before any test body runs and destroyed after it, so the start log lands in a
  // fresh folder and the process's folder comes back afterwards.
  ownProgramDir own{"talvorn-netmode"};
  fakeProxySource desktop;
  std::map<std::string, std::string> vars;
};

TEST_F(NetMode, DirectUsesNoProxyWhateverTheDesktopAndEnvironmentSay) {
  cfg.Net = "direct";
  desktop.setting = parseURL("http://proxy.lan:3128");
  vars = {{"HTTPS_PROXY", "env.lan:8080"}, {"HTTP_PROXY", "env.lan:8080"}};
  applyNetMode(desktop, env());
  EXPECT_EQ(lastLogLine(), "net: direct");
  auto t = currentTransport();
  // Direct mode still installs a proxy function, one that answers "" (no proxy) for every request.
  ASSERT_TRUE(t->proxy);
  EXPECT_EQ(t->proxy("https://srv.example/"), "");
  EXPECT_EQ(t->proxy("http://srv.example/"), "");
  // Direct mode never asks the desktop, neither when applied nor per request.
  EXPECT_EQ(desktop.asked, 0);
}

TEST_F(NetMode, SystemAsksTheDesktopAgainForEveryRequest) {
  desktop.setting = parseURL("http://proxy.lan:3128");
  applyNetMode(desktop, env());
  EXPECT_EQ(lastLogLine(), "net: system proxy http://proxy.lan:3128");
  // The function is copied once; the steps below change only desktop.setting and vars, so each
  // expected answer shows that it re-reads both on every call.
  auto proxy = currentTransport()->proxy;
  ASSERT_TRUE(proxy);
  struct step {
    const char* desktop;  // "" for none
    std::map<std::string, std::string> vars;
    const char* request;
    const char* want;
  };
  const step steps[] = {
      {"http://proxy.lan:3128", {}, "https://srv.example/", "http://proxy.lan:3128"},
      {"socks5://user@127.0.0.1:1080", {}, "https://srv.example/", "socks5://user@127.0.0.1:1080"},
      // the desktop's setting wins over the environment's
      {"http://proxy.lan:3128",
       {{"HTTPS_PROXY", "env.lan:8080"}},
       "https://srv.example/",
       "http://proxy.lan:3128"},
      // switched off while running: the environment's, else a direct connection
      {"", {{"HTTPS_PROXY", "env.lan:8080"}}, "https://srv.example/", "http://env.lan:8080"},
      {"", {{"HTTPS_PROXY", "env.lan:8080"}}, "http://srv.example/", ""},
      {"", {{"http_proxy", "socks5://env.lan:1080"}}, "http://srv.example/", "socks5://env.lan:1080"},
      {"", {{"HTTPS_PROXY", "env.lan:8080"}, {"NO_PROXY", ".example"}}, "https://srv.example/", ""},
      {"", {}, "https://srv.example/", ""},
  };
  for (const step& s : steps) {
    // An empty desktop text in the table means the desktop reports no proxy at all.
    desktop.setting = *s.desktop ? parseURL(s.desktop) : std::nullopt;
    vars = s.vars;
    int before = desktop.asked;
    EXPECT_EQ(proxy(s.request), s.want) << s.desktop << " " << s.request;
    // Exactly one desktop query per request, whichever source ends up supplying the answer.
    EXPECT_EQ(desktop.asked, before + 1);
  }
}

TEST_F(NetMode, SystemWithoutADesktopProxy) {
  // Only the exact lower-case text "direct" selects direct mode; the empty text and "Direct" both
  // fall through to system.
  for (const char* mode : {"", "system", "Direct"}) {  // anything but exactly "direct" is system
    cfg.Net = mode;
    vars = {{"HTTPS_PROXY", "env.lan:8080"}};
    applyNetMode(desktop, env());
    EXPECT_EQ(lastLogLine(), "net: system (no proxy set)") << mode;
    EXPECT_EQ(currentTransport()->proxy("https://srv.example/"), "http://env.lan:8080") << mode;
  }
}

TEST_F(NetMode, KeepsTheEarlierStepsOfTheTransport) {
  transportConfig t;
  t.dial = dialRule{"srv.example", "203.0.113.7"};
  // A check that always fails, so calling it after applyNetMode shows it is still the same
  // function.
  t.check = [](const std::vector<std::string>&, const std::string&) -> result<> { return fail("refused"); };
  setTransport(t);
  // applyNetMode adds its proxy to the transport already set instead of replacing it, so the
  // earlier dial rule and check survive.
  applyNetMode(desktop, env());
  auto now = currentTransport();
  ASSERT_TRUE(now->dial);
  EXPECT_EQ(now->dial->addr, "203.0.113.7");
  ASSERT_TRUE(now->check);
  EXPECT_FALSE(now->check({}, "srv.example"));
}

}  // namespace
}  // namespace talvorn
