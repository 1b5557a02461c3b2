/*
 * Tests for HTML escaping, origin checking, the local error pages, the health check and the load
 * watchdog. The watchdog runs against fakes: fakeClock waits that end only when the test releases
 * them, a fakeProgram that records restarts, and ports that log each health check, shown page and
 * navigation into one ordered events list. Most tests compare that list with sequences built from
 * `attempt`. Settings live in the global cfg, guarded by cfgMu, and are saved to a cfgPath that
 * each test points into its own program folder. make() builds a new watchdog the way a new run of
 * the program would.
 */
#include "page/watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/paths.h"
#include "base/program.h"
#include "base/settings.h"
#include "base/text.h"
#include "net/hop.h"
#include "net/origin.h"
#include "page/localpages.h"
#include "programdir.h"

namespace talvorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Each pair is input and expected output. An existing "&amp;" is escaped again, so escaping is not
// idempotent. Non-ASCII text passes through unchanged, and empty input stays empty.
TEST(HtmlEscape, MarkupCharactersBecomeReferences) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://a.test", "https://a.test"},
      {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
      {R"(a"b'c&d)", "a&quot;b&#39;c&amp;d"},
      {"&amp;", "&amp;amp;"},
      {"سرور", "سرور"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(htmlEscape(in), out) << in;
}

// originFault returns something falsy for an acceptable origin, so ok is compared with its
// negation. Only http or https with a host and a port from 1 to 65535 passes, with at most one
// trailing slash. A user part, a path, a query, a fragment, an empty port, spaces, quotes,
// backslashes and newlines are all refused.
TEST(OriginFault, OnlySchemeHostAndPort) {
  const std::pair<std::string, bool> cases[] = {
      {"https://talvorn.example", true},
      {"http://127.0.0.1:8080", true},
      {"https://talvorn.example/", true},
      {"http://[::1]:9", true},
      {"http://x/<img src=x onerror=alert(1)>", false},
      {"http://x<script>", false},
      {"http://user:pw@a.test", false},
      {"http://@a.test", false},
      {"https://a.test/path", false},
      {"https://a.test//", false},
      {"https://a.test?x=1", false},
      {"https://a.test/?", false},
      {"https://a.test#top", false},
      {"https://a.test:", false},
      {"https://a.test:0", false},
      {"https://a.test:65536", false},
      {"https://", false},
      {"http:a.test", false},
      {"ftp://a.test", false},
      {"javascript://a.test", false},
      {"http://a.test\\evil.test", false},
      {"http://a.test\"onload=x", false},
      {"http://a .test", false},
      {"http://a.test\n<b>", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(!originFault(text), ok) << text;
}

// A server.txt or argument that is no origin is passed over, and the built-in origin used.
TEST(OriginFault, RefusedOriginsFallBackToTheBuiltInOne) {
  ownProgramDir own("talvorn-origin");
  // Writes a server.txt that the check must refuse because it carries a path.
  std::ofstream(own.path() / "server.txt", std::ios::binary) << "http://x/<img src=x onerror=alert(1)>";
  // With no check, serverURL returns server.txt as written.
  const std::string builtIn = serverURL({});  // the check is what refuses it
  EXPECT_EQ(builtIn, "http://x/<img src=x onerror=alert(1)>");
  // With the check, the refused file is skipped and the built-in origin is used, and that origin
  // itself passes the check.
  const std::string chosen = serverURL({}, originFault);
  EXPECT_NE(chosen, builtIn);
  EXPECT_FALSE(originFault(chosen)) << chosen;
  // An argument with user info is refused as well, so the result is the built-in origin again.
  EXPECT_EQ(serverURL({"http://user@a.test"}, originFault), chosen);
  std::ofstream(own.path() / "server.txt", std::ios::binary) << "https://b.test/\n";
  EXPECT_EQ(serverURL({"http://user@a.test"}, originFault), "https://b.test")
      << "the argument is passed over";
  auto log = own.logMessages();
  // server.txt was refused at the calls on 81 and 84, so its message is logged twice. The argument
  // was refused at 84 and 86, so its message is also logged twice.
  EXPECT_EQ(std::count(log.begin(), log.end(), "server.txt ignored: a path"), 2)
      << ::testing::PrintToString(log);
  EXPECT_EQ(std::count(log.begin(), log.end(), "server origin argument ignored: user info"), 2);
}

TEST(LocalPages, OriginIsEscapedAndPlaceholdersFilled) {
  // Only the first {{URL}} is filled, and with the escaped origin. Every {{GPU}} becomes true or
  // false. The {{GPU}} inside the inserted origin stays literal, so inserted text is not scanned
  // for placeholders again.
  std::string page = fillPage("<p>{{URL}}</p>{{URL}}<a onclick=\"f(!{{GPU}})\">{{GPU}}</a>",
                              "http://x/<img src=x onerror=alert(1)>{{GPU}}", true);
  EXPECT_EQ(
      page,
      "<p>http://x/&lt;img src=x onerror=alert(1)&gt;{{GPU}}</p>{{URL}}<a onclick=\"f(!true)\">true</a>");
  EXPECT_THAT(fillPage("{{GPU}}{{GPU}}", "", false), "falsefalse");
}

TEST(LocalPages, LanguageAndSafeModeChooseTheTexts) {
  const std::string origin = "https://a.test";
  auto en = unreachablePage("en", origin), fa = unreachablePage("fa", origin);
  EXPECT_THAT(en, HasSubstr("Can't reach the TALVORN server"));
  EXPECT_THAT(en, HasSubstr("<br><span class=\"url\">https://a.test</span>"));
  EXPECT_THAT(fa, HasSubstr("به سرور TALVORN وصل نشد"));
  EXPECT_THAT(fa, HasSubstr("dir=\"rtl\""));
  EXPECT_THAT(fa, Not(HasSubstr("{{")));
  auto off = notLoadedPage("", origin, false), on = notLoadedPage("fa", origin, true);
  EXPECT_THAT(off, HasSubstr("TALVORN didn't load"));
  // The safe-mode flag fills both the tnSafeMode(!…) call and the if (…) test of the not-loaded
  // page.
  EXPECT_THAT(off, HasSubstr("tnSafeMode(!false)"));
  EXPECT_THAT(off, HasSubstr("if (false)"));
  EXPECT_THAT(on, HasSubstr("TALVORN بارگذاری نشد"));
  EXPECT_THAT(on, HasSubstr("tnSafeMode(!true)"));
  EXPECT_THAT(on, HasSubstr("if (true)"));
  EXPECT_THAT(on, HasSubstr("خاموش کردن حالت امن"));
}

// A hop that answers each URL from a table: a status, a redirect, or a failure.
struct tableHop {
  // Maps a URL to its status and redirect target. An empty target means a final answer with the
  // body "ok".
  std::map<std::string, std::pair<int, std::string>> answers;  // status, redirect target
  std::vector<hopRequest> seen;
  hopOutcome operator()(const hopRequest& r, hopReceiver& to) {
    seen.push_back(r);
    auto it = answers.find(r.url);
    // Any URL missing from the table fails like a refused connection.
    if (it == answers.end()) return {hopOutcome::failed, "connection refused", ""};
    auto [status, target] = it->second;
    to.head(status, std::to_string(status), 2, !target.empty());
    // A non-empty target is returned as the next hop, so httpGetWith requests it next.
    if (!target.empty()) return {hopOutcome::done, "", target};
    to.body("ok");
    return {};
  }
};

// reachable asks origin + "/api/health" with a 7 s timeout and counts as up only when the final
// answer after redirects is 200. 204, 503, a redirect to a 503, and no answer at all count as
// down.
TEST(Reachable, OnlyAFinalTwoHundredCounts) {
  struct Case {
    std::map<std::string, std::pair<int, std::string>> answers;
    bool up;
  };
  const std::string health = "http://a.test/api/health";
  const Case cases[] = {
      {{{health, {200, ""}}}, true},
      {{{health, {302, "http://a.test/api/health/final"}}, {"http://a.test/api/health/final", {200, ""}}},
       true},
      {{{health, {204, ""}}}, false},
      {{{health, {503, ""}}}, false},
      {{{health, {302, "http://a.test/down"}}, {"http://a.test/down", {503, ""}}}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    tableHop hop{c.answers, {}};
    auto get = [&hop](const httpRequest& r) {
      EXPECT_EQ(r.timeout, 7s);
      return httpGetWith([&hop](const hopRequest& h, hopReceiver& to) { return hop(h, to); }, r);
    };
    // The cancellation predicate never fires, so every case runs to completion.
    EXPECT_EQ(reachable(get, "http://a.test", [] { return false; }), c.up) << c.answers.size();
    ASSERT_FALSE(hop.seen.empty());
    EXPECT_EQ(hop.seen.front().url, health);
  }
}

// Waits that the test ends one by one, in the order they began.
class fakeClock final : public waitClock {
 public:
  // Each call takes the next id from 0. It returns true when the test released that id. It returns
  // false once interrupt() has been called, unless the id was already released.
  bool wait(std::chrono::milliseconds) override {
    std::unique_lock lock(mu_);
    const int id = begun_++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return interrupted_ || released_.count(id); });
    return released_.count(id) > 0;
  }
  // Ends every wait that is current or later with false. This flag is never cleared.
  void interrupt() override {
    std::lock_guard lock(mu_);
    interrupted_ = true;
    cv_.notify_all();
  }
  // Waits until wait number `id` (from 0) has begun, then ends it.
  bool release(int id) {
    std::unique_lock lock(mu_);
    // A release waits up to 10 s for its wait to begin. Releasing an id before its wait begins
    // would let that wait return at once.
    if (!cv_.wait_for(lock, 10s, [&] { return begun_ > id; })) return false;
    released_.insert(id);
    cv_.notify_all();
    return true;
  }
  int begun() {
    std::lock_guard lock(mu_);
    return begun_;
  }
  // Waits up to 10 s until at least n waits have begun in total.
  bool awaitBegun(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return begun_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int begun_ = 0;
  std::set<int> released_;
  bool interrupted_ = false;
};

// What the watchdog hands to the window and the program, in order, from any thread.
struct events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> list;
  void add(std::string e) {
    std::lock_guard lock(mu);
    list.push_back(std::move(e));
    cv.notify_all();
  }
  bool waitCount(std::size_t n) {
    std::unique_lock lock(mu);
    // Gives up after 10 s, so a missing event fails the test instead of hanging it.
    return cv.wait_for(lock, 10s, [&] { return list.size() >= n; });
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return list;
  }
};

struct fakeProgram final : ProgramControl {
  events& e;
  bool restartFails = false;
  explicit fakeProgram(events& e) : e(e) {}
  void quit() override { e.add("quit"); }
  bool quitting() const override { return false; }
  result<> restartSelf(const std::vector<std::string>&) override {
    // Records "restart" before the failure check, so a failed restart still shows in the event
    // list.
    e.add("restart");
    if (restartFails) return fail("cannot start the program");
    return {};
  }
};

class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    // cfgPath and cfg are globals. The path is saved here and restored in TearDown, and each test
    // starts from default settings.
    savedPath = cfgPath;
    cfgPath = (own.path() / "desktop.json").string();
    std::lock_guard lock(cfgMu);
    cfg = settings{};
  }
  void TearDown() override {
    // The watchdog is destroyed first so that its threads have ended before the globals it uses
    // are restored.
    dog.reset();
    cfgPath = savedPath;
    std::lock_guard lock(cfgMu);
    cfg = settings{};
  }

  // A fresh watchdog, as a new run of the program makes one.
  loadWatchdog& make() {
    // The old watchdog goes before its clock is replaced, because it refers to *clock.
    dog.reset();
    clock = std::make_unique<fakeClock>();
    dog = std::make_unique<loadWatchdog>(watchdogPorts{
        [this](const std::string& origin, const std::function<bool()>& cancelled) {
          e.add("check " + origin);
          // With hangCheck set, the check blocks until the watchdog cancels it, and then reports
          // down.
          if (hangCheck)
            while (!cancelled()) std::this_thread::sleep_for(1ms);
          return up && !cancelled();
        },
        [this](std::string html) {
          // Turns each shown page into an event by its text: the English unreachable title, or the
          // safe-mode value written into tnSafeMode(!…).
          if (html.find("Can't reach") != std::string::npos)
            e.add("unreachable page");
          else if (html.find("tnSafeMode(!true)") != std::string::npos)
            e.add("not-loaded page, safe mode on");
          else if (html.find("tnSafeMode(!false)") != std::string::npos)
            e.add("not-loaded page, safe mode off");
          else
            e.add("other page");
        },
        [this](std::string address) { e.add("navigate " + address); }, program, server, *clock});
    return *dog;
  }
  // Saving fails from now on: a file stands where the settings' folder should be.
  void savingFails() {
    // A plain file named "file" stands where the folder should be, so saving under it fails.
    std::ofstream(own.path() / "file") << "not a folder";
    cfgPath = (own.path() / "file" / "desktop.json").string();
  }
  settings saved() {
    settings s;
    std::ifstream in(cfgPath, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The saved file must decode, or the test fails here.
    EXPECT_TRUE(decodeCfg(text, s));
    return s;
  }

  ownProgramDir own{"talvorn-watchdog"};
  std::string savedPath;
  events e;
  fakeProgram program{e};
  textCell server;
  bool up = true, hangCheck = false;
  std::unique_ptr<fakeClock> clock;
  std::unique_ptr<loadWatchdog> dog;
  // One load attempt as the events show it: a health check, then navigation to the origin.
  const std::vector<std::string> attempt{"check https://a.test", "navigate https://a.test"};
};

// Concatenates event sequences so that expectations read as attempt + attempt + ….
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(Watchdog, UnreachableServerGetsItsPageAndNoWatch) {
  server.set("https://a.test");
  up = false;
  make().start();
  ASSERT_TRUE(e.waitCount(2));
  dog->stop();
  // A server that is down gets the unreachable page and no navigation, and no watch wait is ever
  // begun.
  EXPECT_EQ(e.get(), (std::vector<std::string>{"check https://a.test", "unreachable page"}));
  EXPECT_EQ(clock->begun(), 0);
}

TEST_F(Watchdog, TwoMissesWithTheGpuOnSwitchToSafeModeAndRestartOnce) {
  server.set("https://a.test");
  make().start();
  // Releasing a wait stands for the attempt's time running out without a ready report. That is a
  // miss.
  ASSERT_TRUE(clock->release(0));  // first miss: a new attempt at once
  ASSERT_TRUE(clock->release(1));  // second miss
  // 5 events: two attempts plus the restart.
  ASSERT_TRUE(e.waitCount(5));
  EXPECT_EQ(e.get(), attempt + attempt + std::vector<std::string>{"restart"});
  EXPECT_TRUE(saved().NoGPU);
  EXPECT_TRUE(saved().AutoSafe);

  // The run after the restart keeps safe mode; two more misses show the choices, no restart.
  {
    // Loads the saved settings into cfg, as the restarted run would read them.
    settings next = saved();
    std::lock_guard lock(cfgMu);
    cfg = next;
  }
  carryOverSafeMode();
  make().start();
  ASSERT_TRUE(clock->release(0));
  ASSERT_TRUE(clock->release(1));
  // 10 events: the first run's 5 plus two attempts and the not-loaded page with safe mode shown
  // on. This time there is no restart.
  ASSERT_TRUE(e.waitCount(10));
  auto all = e.get();
  EXPECT_EQ(std::vector<std::string>(all.begin() + 5, all.end()),
            attempt + attempt + std::vector<std::string>{"not-loaded page, safe mode on"});
  EXPECT_TRUE(saved().NoGPU) << "safe mode stays on";
}

TEST_F(Watchdog, SafeModeTriedBeforeShowsTheNotLoadedPage) {
  server.set("https://a.test");
  // Either setting on its own counts as safe mode already tried, so two misses show the page
  // instead of restarting.
  const std::pair<bool, bool> cases[] = {{true, false}, {false, true}};  // NoGPU, AutoSafe
  for (auto [noGPU, autoSafe] : cases) {
    {
      std::lock_guard lock(cfgMu);
      cfg.NoGPU = noGPU;
      cfg.AutoSafe = autoSafe;
    }
    const std::size_t before = e.get().size();
    make().start();
    ASSERT_TRUE(clock->release(0));
    ASSERT_TRUE(clock->release(1));
    ASSERT_TRUE(e.waitCount(before + 5));
    // The page reflects NoGPU, not AutoSafe.
    const std::string page = noGPU ? "not-loaded page, safe mode on" : "not-loaded page, safe mode off";
    EXPECT_EQ(e.get().back(), page);
    // "Try again" on that page with still no report goes straight back to it: the count goes on.
    dog->start();
    // The failure count was not reset by start(), so this single miss reaches the limit again. The
    // result is 3 more events, ending with the page.
    ASSERT_TRUE(clock->release(2));
    ASSERT_TRUE(e.waitCount(before + 8));
    auto all = e.get();
    EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()), attempt + std::vector<std::string>{page});
    EXPECT_EQ(std::count(all.begin(), all.end(), "restart"), 0);
  }
}

TEST_F(Watchdog, ReadyPageResetsTheCount) {
  server.set("https://a.test");
  make().start();
  ASSERT_TRUE(clock->release(0));  // miss: the second attempt
  ASSERT_TRUE(e.waitCount(4));
  // Reported while wait 1 is still pending, so that wait ends without a miss and the count drops
  // to 0.
  dog->ready();
  ASSERT_TRUE(clock->release(1));
  while (dog->failedLoads() != 0) std::this_thread::sleep_for(1ms);
  dog->start();  // later, the page asks for a retry that again gets no report: one more automatic try
  // This miss is the first since the reset, so it starts another attempt (8 events). The next miss
  // at 379 restarts (9 events).
  ASSERT_TRUE(clock->release(2));
  ASSERT_TRUE(e.waitCount(8));
  ASSERT_TRUE(clock->release(3));
  ASSERT_TRUE(e.waitCount(9));
  EXPECT_EQ(e.get(), attempt + attempt + attempt + attempt + std::vector<std::string>{"restart"});
}

// A watchdog whose attempt was replaced (a retry within the 25 s) ends without counting.
TEST_F(Watchdog, StaleWatchdogDoesNotCount) {
  server.set("https://a.test");
  make().start();
  ASSERT_TRUE(clock->awaitBegun(1));
  // A second start while wait 0 is pending makes wait 1 belong to the newer attempt.
  dog->start();
  ASSERT_TRUE(clock->awaitBegun(2));
  // Wait 0 belongs to the replaced attempt, so ending it counts nothing.
  ASSERT_TRUE(clock->release(0));  // the first attempt's 25 s are over while the retry's page loads
  // Wait 1 is the current attempt's, so it counts one miss and starts a third attempt, whose wait
  // is number 2.
  ASSERT_TRUE(clock->release(1));  // the retry's own watchdog counts: a new attempt, watched again
  ASSERT_TRUE(clock->awaitBegun(3));
  dog->stop();  // both judgements have been made once every thread has ended
  EXPECT_EQ(dog->failedLoads(), 1);
  EXPECT_EQ(e.get(), attempt + attempt + attempt) << "one new attempt, no page";
}

TEST_F(Watchdog, StopEndsWaitsAndHealthChecksAndShowsNothingAfter) {
  server.set("https://a.test");
  make().start();
  ASSERT_TRUE(e.waitCount(2));
  hangCheck = true;
  // The second attempt's check hangs while the first attempt's wait is still pending.
  dog->start();
  ASSERT_TRUE(e.waitCount(3));
  ASSERT_TRUE(clock->awaitBegun(1));
  // stop must interrupt the pending wait and cancel the hung check. The navigation never comes.
  dog->stop();  // returns only once both threads have ended
  EXPECT_EQ(e.get(), attempt + std::vector<std::string>{"check https://a.test"});
  dog->start();
  dog->stop();  // would wait for whatever the start began
  EXPECT_EQ(e.get().size(), 3u) << "a stopped watchdog starts nothing";
}

// When the switch to safe mode cannot take effect, the page offers the choices instead: a restart
// without the saved switch would miss again, switch again and restart again, for good.
TEST_F(Watchdog, SafeModeThatCannotTakeEffectShowsTheNotLoadedPage) {
  server.set("https://a.test");
  // Each pass starts from default settings and a fresh watchdog, so the second pass is not
  // affected by the first.
  for (bool saveFails : {true, false}) {
    SCOPED_TRACE(saveFails ? "the save fails" : "the restart fails");
    {
      std::lock_guard lock(cfgMu);
      cfg = settings{};
    }
    if (saveFails)
      savingFails();
    else
      cfgPath = (own.path() / "desktop.json").string();
    program.restartFails = !saveFails;
    const std::size_t before = e.get().size();
    make().start();
    ASSERT_TRUE(clock->release(0));
    ASSERT_TRUE(clock->release(1));
    // Save failure: two attempts and the page (5 events). Restart failure: two attempts, the
    // restart and the page (6 events).
    const std::size_t shown = before + (saveFails ? 5 : 6);
    ASSERT_TRUE(e.waitCount(shown));
    dog->stop();
    auto all = e.get();
    ASSERT_EQ(all.size(), shown) << ::testing::PrintToString(all);
    EXPECT_EQ(
        std::vector<std::string>(all.begin() + static_cast<long>(before), all.end() - 1),
        attempt + attempt + (saveFails ? std::vector<std::string>{} : std::vector<std::string>{"restart"}))
        << "a restart only once the switch is saved";
    EXPECT_THAT(all.back(), ::testing::StartsWith("not-loaded page"));
  }
}

// The page's own switches restart only once the new setting is saved, and say why not otherwise.
TEST_F(Watchdog, PageSwitchesThatCannotBeSavedDoNotRestart) {
  server.set("https://a.test");
  make();
  savingFails();
  // watchdogFunctions yields the named functions the page can call, each taking bridge arguments
  // and answering through a reply.
  auto functions = watchdogFunctions(*dog, program);
  for (const auto& [name, arg] : {std::pair<std::string, bridgeArg>{"tnSafeMode", true},
                                  std::pair<std::string, bridgeArg>{"tnSetNet", std::string("direct")}}) {
    SCOPED_TRACE(name);
    auto f = std::find_if(functions.begin(), functions.end(), [&](auto& p) { return p.name == name; });
    ASSERT_NE(f, functions.end());
    std::optional<settlement> settled;
    // The settlement is captured by reference. Reply id 1 identifies the call on the channel.
    auto channel = std::make_shared<replyChannel>([&](settlement s) { settled = s; });
    std::vector<bridgeArg> args{arg};
    f->call.call(args, reply(channel, 1));
    ASSERT_TRUE(settled);  // the functions answer at once: whatever they started has been asked for
    EXPECT_FALSE(settled->resolved);
    // The save error is passed to the page as the rejection text.
    EXPECT_THAT(settled->value, HasSubstr("cannot create")) << settled->value;
    // Nothing else happens: no restart and no retry.
    EXPECT_TRUE(e.get().empty()) << ::testing::PrintToString(e.get());
  }
}

TEST_F(Watchdog, PageFunctions) {
  server.set("https://a.test");
  make();
  auto functions = watchdogFunctions(*dog, program);
  auto call = [&](const std::string& name, std::vector<bridgeArg> args) {
    auto f = std::find_if(functions.begin(), functions.end(), [&](auto& p) { return p.name == name; });
    EXPECT_NE(f, functions.end()) << name;
    nlohmann::json value;
    auto channel = std::make_shared<replyChannel>([&](settlement s) { value = s.value; });
    f->call.call(args, reply(channel, 1));
    return value;
  };
  const std::pair<std::string, std::string> nets[] = {
      {"direct", "\"direct\""}, {"", "\"system\""}, {"Direct", "\"system\""}, {"system", "\"system\""}};
  for (const auto& [net, answer] : nets) {
    {
      std::lock_guard lock(cfgMu);
      cfg.Net = net;
    }
    EXPECT_EQ(call("tnNet", {}), answer) << net;
  }

  {
    std::lock_guard lock(cfgMu);
    cfg.Net = "";
  }
  // An empty Net already means system, so nothing is saved. The call only starts a new attempt.
  call("tnSetNet", {std::string("system")});  // the current mode: only a retry
  ASSERT_TRUE(e.waitCount(2));
  EXPECT_EQ(e.get(), attempt);
  EXPECT_FALSE(fs::exists(cfgPath));
  // A real change is saved first and then restarts the program.
  call("tnSetNet", {std::string("direct")});
  ASSERT_TRUE(e.waitCount(3));
  EXPECT_EQ(e.get().back(), "restart");
  EXPECT_EQ(saved().Net, "direct");

  {
    std::lock_guard lock(cfgMu);
    cfg.NoGPU = cfg.AutoSafe = true;
  }
  // Turning safe mode off clears NoGPU and restarts. AutoSafe is not touched.
  call("tnSafeMode", {false});
  ASSERT_TRUE(e.waitCount(4));
  EXPECT_EQ(e.get().back(), "restart");
  EXPECT_FALSE(saved().NoGPU);
  EXPECT_TRUE(saved().AutoSafe) << "left as it was";

  // tnReady produces no event. tnRetry then starts an attempt, which adds the check and the
  // navigation for 6 events.
  call("tnReady", {});
  call("tnRetry", {});
  ASSERT_TRUE(e.waitCount(6));
  EXPECT_EQ(e.get().back(), "navigate https://a.test");
}

}  // namespace
}  // namespace talvorn
