/*
 * Tests the web host's bridge between page scripts and bound C++ functions: how a call record is
 * decoded, the settle script each kind of result turns into, which pages may call in, the queue of
 * closures the UI thread drains, answers given later through a reply, and which document an answer
 * or event may reach. fakeHost stands in for a window: it records every evaluated and page-init
 * script and drains the queue only when a test calls turn() or call(), so each test decides when a
 * turn happens. threadedHost instead drains on its own thread each time wake() is called. A page
 * call goes in through msgcb, its settle script is queued, and a drain evaluates it.
 */
#include "webhost/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/startlog.h"
#include "base/uithread.h"
#include "build_config.h"
#include "webhost/navigation.h"
#include "webhost/trust.h"
#include "webhost/webview.h"

namespace talvorn {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A host without a window: scripts are recorded, the queue is drained on request.
class fakeHost : public webviewBase {
 public:
  // The bridge refuses page calls and drains from any thread but the marked UI thread, so the
  // thread that builds a host becomes that thread, and the tests then call from it.
  fakeHost() { markUIThread(); }
  // evals holds each script the bridge evaluates, in order; inits holds the scripts registered to
  // run in every page, one per successful Bind.
  std::vector<std::string> evals, inits;
  // Counts the turns the bridge asked for: one per closure queued, as the Dispatch tests check.
  int wakes = 0;

  void Run() override {}
  void Eval(const std::string& js) override { evals.push_back(js); }
  void Init(const std::string& js) override { inits.push_back(js); }
  void Navigate(const std::string&) override {}
  void SetHtml(const std::string&) override {}
  void SetSize(int, int, Hint) override {}
  WindowHandle Window() override { return 0; }
  void Show() override {}
  void Hide() override {}
  void Destroy() override {}
  // Runs the queued closures on the calling thread; a test uses it to decide when pending settle
  // scripts are evaluated.
  void turn() { drain(); }

  // Handles one message and returns the script it settles with ("" when none).
  std::string call(const std::string& message) {
    // Cleared first so that the script returned belongs to this message alone.
    evals.clear();
    // The handler only queues the settle script, so without the drain below evals would still be
    // empty.
    msgcb(message);
    drain();
    return evals.empty() ? "" : evals.back();
  }

 protected:
  // Only counts: fakeHost leaves the queue alone until turn() or call(), so a test can look at
  // what is still pending.
  void wake() override { ++wakes; }
};

// The exact script expected when a call settles: the page's pending entry is resolved, then
// cleared. For example resolved("3", "null") gives "window._rpc[3].resolve(null); window._rpc[3] =
// undefined".
std::string resolved(const std::string& id, const std::string& value) {
  return "window._rpc[" + id + "].resolve(" + value + "); window._rpc[" + id + "] = undefined";
}
std::string rejected(const std::string& id, const std::string& value) {
  return "window._rpc[" + id + "].reject(" + value + "); window._rpc[" + id + "] = undefined";
}

// Keys match whatever their case ("ID", "Method"), null or absent fields keep the defaults (id 0,
// method "", no params), unknown fields are ignored, and a bare null decodes as an empty record.
// The id must be a JSON integer that fits in int64: 9223372036854775807 passes, one more fails, as
// do 1.5, 1e2 and "1".
TEST(CallRecord, Decoding) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t id;
    const char* method;
    std::size_t params;
  };
  const Case cases[] = {
      {R"({"id":7,"method":"tnX","params":["a",true,null]})", true, 7, "tnX", 3},
      {R"({"ID":-3,"Method":"tnX","PARAMS":[]})", true, -3, "tnX", 0},
      {R"({"id":9223372036854775807})", true, 9223372036854775807, "", 0},
      {R"({"method":"tnX","extra":{"a":1}})", true, 0, "tnX", 0},
      {R"({"id":null,"method":null,"params":null})", true, 0, "", 0},
      {"null", true, 0, "", 0},
      {"{}", true, 0, "", 0},
      {"", false, 0, "", 0},
      {"not json", false, 0, "", 0},
      {"[1,2]", false, 0, "", 0},
      {"\"text\"", false, 0, "", 0},
      {R"({"id":1.5,"method":"tnX"})", false, 0, "", 0},
      {R"({"id":1e2})", false, 0, "", 0},
      {R"({"id":"1"})", false, 0, "", 0},
      {R"({"id":9223372036854775808})", false, 0, "", 0},
      {R"({"method":5})", false, 0, "", 0},
      {R"({"params":{"0":"a"}})", false, 0, "", 0},
      {R"({"params":"a"})", false, 0, "", 0},
      {R"({"id":1} trailing)", false, 0, "", 0},
      {R"({"id":1,"method":"tnX")", false, 0, "", 0},
  };
  // Only that a refusal carries some text is checked; its wording is left free.
  for (const Case& c : cases) {
    auto r = decodeRpc(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_FALSE(r.error().empty()) << c.text;
      continue;
    }
    const rpcMessage& m = *r;
    EXPECT_EQ(m.id, c.id) << c.text;
    EXPECT_EQ(m.method, c.method) << c.text;
    EXPECT_EQ(m.params.size(), c.params) << c.text;
  }
}

// Binds one function of each shape the bridge handles, then checks the script every call settles
// with, including for calls that must never reach the function.
TEST(Bridge, CallsAndTheirSettleScripts) {
  fakeHost h;
  std::vector<std::string> seen;
  // Records its arguments, so the end of the test can show which calls really ran.
  EXPECT_TRUE(h.Bind("tnText", [&](const std::string& a, bool b) {
                 seen.push_back(a + (b ? "+" : "-"));
                 return a;
               }).ok());
  EXPECT_TRUE(h.Bind("tnNone", [&] { seen.push_back("none"); }).ok());
  EXPECT_TRUE(h.Bind("tnFail", [] { return result<>(fail("it broke")); }).ok());
  EXPECT_TRUE(h.Bind("tnFine", [] { return result<>(); }).ok());
  // A value paired with a result<> rejects with the error's text when it fails and resolves with
  // the value otherwise; tnNotErr pairs it with a bool, which is rejected as a second return
  // value.
  EXPECT_TRUE(h.Bind("tnPair", [](bool failed) {
                 return std::pair<std::string, result<>>(
                     "v", failed ? result<>(fail("bad \"pair\"")) : result<>());
               }).ok());
  EXPECT_TRUE(h.Bind("tnNotErr", [] { return std::pair<std::string, bool>("v", true); }).ok());
  EXPECT_TRUE(h.Bind("tnObject", [] { return json{{"a", 1}, {"b", "x"}}; }).ok());
  EXPECT_TRUE(h.Bind("tnBool", [] { return true; }).ok());
  // The trailing vector gathers every param after the first: with only the separator it is empty
  // (call 15), with no params at all the call mismatches (call 17).
  EXPECT_TRUE(h.Bind("tnJoin", [](const std::string& sep, std::vector<std::string> rest) {
                 std::string s;
                 for (const auto& r : rest) s += (s.empty() ? "" : sep) + r;
                 return s;
               }).ok());
  // Invalid UTF-8 in a returned string and in an object's key and value.
  EXPECT_TRUE(h.Bind("tnBadUtf8", [] { return std::string("a\xff"); }).ok());
  EXPECT_TRUE(h.Bind("tnBadKey", [] { return json{{"k\xc3", "v\xe2\x82"}}; }).ok());

  struct Case {
    const char* message;
    std::string script;
  };
  // A null param arrives as the type's default ("" and false in call 2); a method never bound
  // resolves null; a record without an id settles entry 0, and a negative id is kept as it is.
  const Case cases[] = {
      {R"({"id":1,"method":"tnText","params":["hi",true]})", resolved("1", "\"hi\"")},
      {R"({"id":2,"method":"tnText","params":[null,null]})", resolved("2", "\"\"")},
      {R"({"id":3,"method":"tnNone","params":[]})", resolved("3", "null")},
      {R"({"id":4,"method":"tnMissing","params":[1,2]})", resolved("4", "null")},
      {R"({"id":5,"method":"tnFail"})", rejected("5", "\"it broke\"")},
      {R"({"id":6,"method":"tnFine"})", resolved("6", "null")},
      {R"({"id":7,"method":"tnPair","params":[true]})", rejected("7", R"("bad \"pair\"")")},
      {R"({"id":8,"method":"tnPair","params":[false]})", resolved("8", "\"v\"")},
      {R"({"id":9,"method":"tnNotErr"})", rejected("9", "\"second return value must be an error\"")},
      {R"({"id":10,"method":"tnObject"})", resolved("10", R"({"a":1,"b":"x"})")},
      {R"({"id":11,"method":"tnBool"})", resolved("11", "true")},
      {R"({"id":12,"method":"tnText","params":["only one"]})",
       rejected("12", "\"function arguments mismatch\"")},
      {R"({"id":13,"method":"tnText","params":["a",true,"extra"]})",
       rejected("13", "\"function arguments mismatch\"")},
      {R"({"id":14,"method":"tnNone","params":[1]})", rejected("14", "\"function arguments mismatch\"")},
      {R"({"id":15,"method":"tnJoin","params":[","]})", resolved("15", "\"\"")},
      {R"({"id":16,"method":"tnJoin","params":[",","a","b","c"]})", resolved("16", "\"a,b,c\"")},
      {R"({"id":17,"method":"tnJoin","params":[]})", rejected("17", "\"function arguments mismatch\"")},
      {R"({"id":-1,"method":"tnBool"})", resolved("-1", "true")},
      {R"({"method":"tnBool"})", resolved("0", "true")},
      // Text that is not UTF-8 (a crash report's last lines, say) arrives with U+FFFD in its place.
      {R"({"id":18,"method":"tnBadUtf8"})", resolved("18", "\"a\xef\xbf\xbd\"")},
      {R"({"id":19,"method":"tnBadKey"})", resolved("19", "{\"k\xef\xbf\xbd\":\"v\xef\xbf\xbd\"}")},
  };
  // Each message goes through call(), so every case is checked against its own script only.
  for (const Case& c : cases) EXPECT_EQ(h.call(c.message), c.script) << c.message;
  // Only calls 1 to 3 reached tnText or tnNone.
  EXPECT_EQ(seen, (std::vector<std::string>{"hi+", "-", "none"}));  // mismatches never ran

  // Wrong JSON types reject with the decoder's text.
  for (const char* m : {R"({"id":20,"method":"tnText","params":[5,true]})",
                        R"({"id":20,"method":"tnText","params":["a","yes"]})",
                        R"({"id":20,"method":"tnJoin","params":[",","a",false]})"}) {
    // Cuts out the rejection's argument: "window._rpc[20].reject(" is 23 characters, and the text
    // ends before "); window". It must parse as one JSON string, so the decoder's message is
    // escaped whatever it contains.
    std::string script = h.call(m);
    EXPECT_THAT(script, StartsWith("window._rpc[20].reject(\"")) << m;
    const std::string value = script.substr(23, script.rfind("); window") - 23);
    EXPECT_TRUE(json::accept(value) && json::parse(value).is_string()) << script;
  }
  // Still three: a call whose params have the wrong type never runs.
  EXPECT_EQ(seen.size(), 3u);
}

// The outer object counts as the first level, so depth - 1 arrays are added: nested(3) gives
// params [[]] inside the object, three levels in all.
std::string nested(int depth, const std::string& inner = "") {
  return R"({"id":1,"method":"tnBool","params":)" + std::string(depth - 1, '[') + inner +
         std::string(depth - 1, ']') + "}";
}

// Size and depth are checked on the raw text before any parse; a depth over maxNesting must be
// refused even at 100,000 levels.
TEST(CallRecord, SizeAndNestingAreBoundedBeforeParsing) {
  struct Case {
    std::string text;
    const char* refusal;  // in the decoder's text; "" when the record decodes
  };
  // Brackets placed inside a JSON string, which must not count towards the depth.
  const std::string brackets(200, '[');
  const Case cases[] = {
      {nested(maxNesting), ""},
      {nested(maxNesting + 1), "nested deeper than"},
      {nested(100000), "nested deeper than"},
      // Brackets inside strings, escaped quotes included, are text, not nesting.
      {nested(2, "\"" + brackets + "\\\"" + brackets + "\""), ""},
      // At the limit the parser sees the text (and refuses it at its first byte); past it, it does not.
      {"x" + std::string(maxMessageBytes - 1, ' '), "parse error"},
      {"x" + std::string(maxMessageBytes, ' '), "bytes, more than"},
  };
  for (const Case& c : cases) {
    auto r = decodeRpc(c.text);
    // An empty refusal text marks a case that must decode.
    if (*c.refusal == 0) {
      EXPECT_TRUE(r.ok()) << c.text.substr(0, 80);
    } else {
      ASSERT_FALSE(r.ok()) << c.text.substr(0, 80);
      EXPECT_THAT(r.error(), HasSubstr(c.refusal));
    }
  }
}

// A record that cannot be decoded prints one line beginning "invalid RPC message: " on stderr and
// evaluates no script, since there is no trustworthy id to settle.
TEST(Bridge, InvalidRecordIsReportedAndNeverSettles) {
  fakeHost h;
  EXPECT_TRUE(h.Bind("tnBool", [] { return true; }).ok());
  // 100,000 nested arrays (200 KB) once overflowed the stack while the record was copied.
  const std::string deep = nested(100000);
  for (const char* m : {"", R"({"id":1.5,"method":"tnBool"})", "[]", deep.c_str()}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(h.call(m), "") << m;
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), StartsWith("invalid RPC message: ")) << m;
  }
}

TEST(Bridge, BindChecksTheFunctionAndRegistersItsPageScript) {
  fakeHost h;
  // An empty std::function and a function with three return values are both refused at Bind time.
  EXPECT_EQ(h.Bind("tnEmpty", std::function<void()>()).error(), "only functions can be bound");
  EXPECT_EQ(h.Bind("tnThree", [] { return std::tuple<std::string, bool, result<>>(); }).error(),
            "function may only return a value or a value+error");
  // A refused Bind registers no page script.
  EXPECT_TRUE(h.inits.empty());
  EXPECT_TRUE(h.Bind("tnOk", [] {}).ok());
  ASSERT_EQ(h.inits.size(), 1u);
  EXPECT_EQ(h.inits[0], bindingScript("tnOk"));
  // The refused name stays unbound, so a call to it resolves null like any unknown method.
  EXPECT_EQ(h.call(R"({"id":1,"method":"tnThree"})"), resolved("1", "null"));  // refused, so unbound

  EXPECT_TRUE(h.Bind("tnOk", [] { return std::string("second"); }).ok());  // binding again replaces
  EXPECT_EQ(h.call(R"({"id":2,"method":"tnOk"})"), resolved("2", "\"second\""));

  // Handed three results directly, classify refuses them with a text of its own.
  EXPECT_EQ(classify({bridgeResult(true), bridgeResult(result<>()), bridgeResult(false)}).status.error(),
            "unexpected number of return values");
}

TEST(Bridge, PageScripts) {
  // The name is embedded as a JSON string literal, so the quote in it is escaped.
  const std::string s = bindingScript("tn\"Odd");
  EXPECT_THAT(s, StartsWith(R"((function() { var name = "tn\"Odd";)"));
  // Every binding shares window._rpc, created with nextSeq 1 by the first script that runs; each
  // call takes the next number as its id.
  EXPECT_THAT(s, HasSubstr("var RPC = window._rpc = (window._rpc || {nextSeq: 1});"));
  EXPECT_THAT(s, HasSubstr("var seq = RPC.nextSeq++;"));
  EXPECT_THAT(s, HasSubstr("window.external.invoke(JSON.stringify({id: seq, method: name,"));
  EXPECT_THAT(s, HasSubstr("params: Array.prototype.slice.call(arguments)"));
  // The script is an immediately invoked function, so its variables stay out of the page's global
  // scope.
  EXPECT_EQ(s.substr(s.size() - 4), "})()");
  EXPECT_EQ(resolveScript("12", "{\"a\":1}"),
            "window._rpc[12].resolve({\"a\":1}); window._rpc[12] = undefined");
  EXPECT_EQ(rejectScript("3", "\"no\""), "window._rpc[3].reject(\"no\"); window._rpc[3] = undefined");
  EXPECT_EQ(jsonString("a\"b\\c\n\x01"), R"("a\"b\\c\n\u0001")");
  EXPECT_EQ(jsonString("\xff"), "\"\xef\xbf\xbd\"");
}

// Counts the lines of the start log that report a blocked call. The log may hold lines from
// earlier cases, so tests compare counts taken before and after.
std::size_t blockedLines() {
  std::ifstream in(startLogPath(), std::ios::binary);
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line)) n += line.find("blocked tn* call from ") != std::string::npos;
  return n;
}

// The log's newest line, for checking the ending of the entry just written.
std::string lastLine() {
  std::ifstream in(startLogPath(), std::ios::binary);
  std::string line, last;
  while (std::getline(in, line)) last = line;
  return last;
}

TEST(TrustedPage, Cases) {
  const std::string d = build::serviceDomain;
  struct Case {
    std::string address;
    std::string server;
    bool trusted;
    std::string logged;  // the blocked line's address part, "" for none
  };
  const Case cases[] = {
      // The program's own pages are trusted by the host that loaded them, never by their address.
      {"data:text/html,<p>x</p>", "https://x.test", false, "data://"},
      {"https://" + d + "/app", "https://x.test", true, ""},
      {"https://app." + d + ":8443/", "https://x.test", true, ""},
      {"HTTPS://APP." + d + "/", "https://x.test", true, ""},
      {"http://app." + d + "/", "http://app." + d, false, ""},
      {"http://" + d + "/", "https://x.test", false, ""},
      {"http://127.0.0.1:8080/index.html", "http://127.0.0.1:8080", true, ""},
      {"http://LocalHost:8080/", "http://localhost:8080", true, ""},
      {"http://127.0.0.1:8081/", "http://127.0.0.1:8080", false, "http://127.0.0.1"},
      {"https://127.0.0.1:8080/", "http://127.0.0.1:8080", false, "https://127.0.0.1"},
      {"https://Evil.Test:444/x", "https://x.test", false, "https://evil.test"},
      {"https://evil" + d + "/", "https://x.test", false, "https://evil" + d},
      {"https://" + d + ".evil.test/", "https://x.test", false, "https://" + d + ".evil.test"},
      {"https://" + d + "@attacker.test/", "https://x.test", false, "https://attacker.test"},
      {"https://other.test/", "not a url", false, "https://other.test"},
      {"about:blank#x", "https://x.test", false, "about://"},
      {"", "https://x.test", false, ""},
      {"https://bad host/", "https://x.test", false, ""},
      {"https://x.test:80a/", "https://x.test", false, ""},
  };
  for (const Case& c : cases) {
    std::size_t before = blockedLines();
    EXPECT_EQ(trustedPage(c.address, c.server), c.trusted) << c.address;
    // Each refusal that logs adds exactly one line.
    EXPECT_EQ(blockedLines() - before, c.logged.empty() ? 0u : 1u) << c.address;
    if (!c.logged.empty()) {
      EXPECT_THAT(lastLine(), ::testing::EndsWith(" blocked tn* call from " + c.logged));
    }
  }
  // A page calling in a loop leaves one line, not one per call.
  std::size_t before = blockedLines();
  // A thousand refusals of the same address, and the count may grow by one only.
  for (int i = 0; i < 1000; ++i) trustedPage("https://flood.test/", "https://x.test");
  EXPECT_EQ(blockedLines() - before, 1u);
}

// A host whose loop runs on its own thread, as the UI thread does, and drains on every wake-up.
class threadedHost : public fakeHost {
 public:
  // Marks this thread as the UI thread, then waits until wake() or stop() sets a flag.
  void loop() {
    markUIThread();
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return pending_ || stop_; });
      // Stops only once nothing is pending, so a stop requested right after a last wake still lets
      // that turn run.
      if (stop_ && !pending_) return;
      // Cleared while still locked and before draining, so a wake arriving during the drain sets
      // it again and gives another turn rather than being lost.
      pending_ = false;
      // Unlocked during the drain so that a closure, or another thread, calling wake() does not
      // block on mu_.
      lock.unlock();
      ++turns;
      drain();
      lock.lock();
    }
  }
  void stop() {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  std::atomic<int> turns{0};

 protected:
  // Called from any thread that queues a closure, hence the lock on mu_.
  void wake() override {
    std::lock_guard lock(mu_);
    pending_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false, stop_ = false;
};

// Four threads queue 2000 closures each. Every closure must run on the loop's thread, never
// overlapping another, and each thread's closures must run in the order they were queued.
TEST(Dispatch, ClosuresFromManyThreadsRunOnceEachInOrderOneAtATime) {
  threadedHost h;
  std::thread ui([&] { h.loop(); });
  const std::thread::id uiId = ui.get_id();
  constexpr int threads = 4, each = 2000;
  std::vector<std::vector<int>> ran(threads);  // touched only by the loop thread
  std::atomic<int> inside{0}, overlaps{0}, offThread{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < each; ++i)
        h.Dispatch([&, t, i] {
          // fetch_add returns the earlier count: anything but zero means another closure was still
          // running.
          if (inside.fetch_add(1) != 0) ++overlaps;
          if (std::this_thread::get_id() != uiId) ++offThread;
          ran[t].push_back(i);
          inside.fetch_sub(1);
        });
    });
  for (auto& w : workers) w.join();
  std::atomic<bool> done{false};
  // Queued after every worker has finished; once it has run, the loop has drained all earlier
  // closures, so the checks below see the whole run.
  h.Dispatch([&] { done = true; });
  while (!done) std::this_thread::yield();
  h.stop();
  ui.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(offThread, 0);
  for (int t = 0; t < threads; ++t) {
    ASSERT_EQ(ran[t].size(), static_cast<std::size_t>(each)) << t;
    for (int i = 0; i < each; ++i) ASSERT_EQ(ran[t][i], i) << t;
  }
}

// A closure queued while the queue drains waits for a later turn.
TEST(Dispatch, ClosureQueuedByAClosureRunsInALaterTurn) {
  fakeHost h;
  std::vector<std::string> order;
  h.Dispatch([&] {
    order.push_back("a");
    h.Dispatch([&] { order.push_back("c"); });
  });
  h.Dispatch([&] { order.push_back("b"); });
  // One wake for each of the two closures queued.
  EXPECT_EQ(h.wakes, 2);
  h.turn();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
  // The third wake is the one asked for by the closure that queued "c" during the first turn.
  EXPECT_EQ(h.wakes, 3);
  h.turn();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
}

// Two calls arrive before any turn; both settle in the next turn, in the order they came.
TEST(Dispatch, SettleScriptsRunInTheOrderTheCallsArrived) {
  fakeHost h;
  EXPECT_TRUE(h.Bind("tnEcho", [](const std::string& s) { return s; }).ok());
  h.msgcb(R"({"id":1,"method":"tnEcho","params":["a"]})");
  h.msgcb(R"({"id":2,"method":"tnEcho","params":["b"]})");
  EXPECT_TRUE(h.evals.empty());  // nothing settles inside the message handler
  h.turn();
  EXPECT_EQ(h.evals, (std::vector<std::string>{resolved("1", "\"a\""), resolved("2", "\"b\"")}));
}

// ---- Answering later ------------------------------------------------------------------------------

TEST(ReplyLater, SettlesWhenCompletedOnceAndAfterCallsAnsweredMeanwhile) {
  fakeHost h;
  std::vector<reply> kept;
  EXPECT_TRUE(h.Bind("tnLater", [&](const std::string& tag, reply r) {
                 EXPECT_EQ(tag, "t");
                 kept.push_back(r);
               }).ok());
  EXPECT_TRUE(h.Bind("tnNow", [] { return true; }).ok());
  EXPECT_EQ(h.call(R"({"id":1,"method":"tnLater","params":["t"]})"), "") << "nothing settles yet";
  EXPECT_EQ(h.call(R"({"id":2,"method":"tnLater","params":["t"]})"), "");
  EXPECT_EQ(h.call(R"({"id":3,"method":"tnNow"})"), resolved("3", "true")) << "others do not wait";
  EXPECT_EQ(h.call(R"({"id":4,"method":"tnLater","params":[]})"),
            rejected("4", "\"function arguments mismatch\""))
      << "the reply is not one of the page's arguments";
  ASSERT_EQ(kept.size(), 2u);

  h.evals.clear();
  // Completed from another thread. A copy of a reply answers the same call: once the copy resolves
  // call 1, the later resolve on kept[0] is ignored, as is the resolve after call 2 was rejected.
  std::thread([&] {
    kept[1].reject("late \"no\"");
    reply copy = kept[0];
    copy.resolve(json{{"a", "b\xff"}});
    kept[0].resolve("second answer");
    kept[1].resolve(true);
  }).join();
  EXPECT_TRUE(h.evals.empty()) << "the answer waits for the UI thread";
  h.turn();
  // Scripts follow the order the answers were given, not the calls' ids: 2 before 1. The invalid
  // byte is replaced as in direct results.
  EXPECT_EQ(h.evals, (std::vector<std::string>{rejected("2", R"("late \"no\"")"),
                                               resolved("1", "{\"a\":\"b\xef\xbf\xbd\"}")}));
  kept.clear();  // answered replies say nothing more when they go
  h.turn();
  EXPECT_EQ(h.evals.size(), 2u);
}

// The reply is destroyed unanswered as the bound function returns, so the rejection is ready in
// the same turn as the call.
TEST(ReplyLater, AReplyDroppedUnansweredRejects) {
  fakeHost h;
  EXPECT_TRUE(h.Bind("tnForget", [](reply) {}).ok());
  EXPECT_EQ(h.call(R"({"id":5,"method":"tnForget"})"), rejected("5", "\"the call ended without an answer\""));
}

TEST(ReplyLater, AnswersAfterTheHostIsGoneAreDropped) {
  // Counts its wake-ups where the count outlives it.
  struct countingHost : fakeHost {
    explicit countingHost(int& n) : n_(n) {}
    void wake() override { ++n_; }
    int& n_;
  };
  int wakes = 0;
  auto h = std::make_unique<countingHost>(wakes);
  std::optional<reply> kept, unanswered;
  EXPECT_TRUE(h->Bind("tnLater", [&](reply r) { (kept ? unanswered : kept) = r; }).ok());
  h->msgcb(R"({"id":1,"method":"tnLater"})");
  h->msgcb(R"({"id":2,"method":"tnLater"})");
  ASSERT_TRUE(unanswered);
  h.reset();
  kept->resolve("too late");
  unanswered.reset();
  // The counter covers every wake since the host was made, including after the late resolve and
  // the drop of the unanswered reply.
  EXPECT_EQ(wakes, 0) << "nothing was queued on the host that is gone";
}

// Eight threads resolve one reply at the same time, and exactly one resolve script may be
// evaluated.
TEST(ReplyLater, ManyThreadsCompletingOneReplySettleItOnce) {
  threadedHost h;
  std::thread ui([&] { h.loop(); });
  std::optional<reply> kept;
  std::mutex mu;
  std::condition_variable cv;
  // Bind and the call run inside a closure because page calls are accepted only on the loop's UI
  // thread; the test thread then waits on cv until the reply has been captured.
  h.Dispatch([&] {
    EXPECT_TRUE(h.Bind("tnLater", [&](reply r) {
                   std::lock_guard lock(mu);
                   kept = r;
                   cv.notify_all();
                 }).ok());
    h.msgcb(R"({"id":9,"method":"tnLater"})");
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return kept.has_value(); });
  }
  std::vector<std::thread> racers;
  for (int t = 0; t < 8; ++t) racers.emplace_back([&, t] { kept->resolve(t); });
  for (auto& r : racers) r.join();
  std::atomic<bool> done{false};
  // Queued after every racer has finished, so once it has run, any settle script they queued has
  // been drained.
  h.Dispatch([&] { done = true; });
  while (!done) std::this_thread::yield();
  h.stop();
  ui.join();
  ASSERT_EQ(h.evals.size(), 1u);
  EXPECT_THAT(h.evals[0], StartsWith("window._rpc[9].resolve("));
}

// A host with documents, as a browser announces them.
class documentHost : public fakeHost {
 public:
  documentHost() {
    allowSource = [](const std::string& a) { return a.starts_with("https://service.test/"); };
    refused = [this](const std::string& a) { refusedFrom.push_back(a); };
  }
  using webviewBase::documentStarted;
  using webviewBase::message;
  std::vector<std::string> refusedFrom;
};

// A document is known by the id passed to documentStarted. A message from a document that has been
// replaced is dropped unreported, a message from the current untrusted document is refused and
// reported, and the last argument of documentStarted trusts a document whatever its address.
TEST(Documents, CallsComeOnlyFromTheCurrentTrustedDocument) {
  documentHost h;
  int calls = 0;
  EXPECT_TRUE(h.Bind("tnCount", [&] { return ++calls; }).ok());
  std::vector<bool> announced;
  h.OnDocument([&](bool trusted) { announced.push_back(trusted); });

  h.documentStarted("A", "https://service.test/app", false);
  h.message("A", R"({"id":1,"method":"tnCount"})");
  h.turn();
  EXPECT_EQ(calls, 1);
  // The scheme and host of the current trusted document; empty once an untrusted one takes its
  // place.
  EXPECT_EQ(h.TrustedOrigin(), "https://service.test");

  h.documentStarted("B", "https://elsewhere.test/", false);
  EXPECT_EQ(h.TrustedOrigin(), "");
  h.message("A", R"({"id":2,"method":"tnCount"})");  // the document that is gone
  h.message("B", R"({"id":3,"method":"tnCount"})");
  h.turn();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(h.refusedFrom, std::vector<std::string>{"https://elsewhere.test/"}) << "only B's call is refused";

  // One of the program's own pages is trusted by how it was loaded, whatever its address.
  h.documentStarted("C", "about:blank", true);
  h.message("C", R"({"id":4,"method":"tnCount"})");
  h.documentStarted("D", "about:blank", false);
  h.message("D", R"({"id":5,"method":"tnCount"})");
  h.turn();
  EXPECT_EQ(calls, 2);
  // One announcement per document started: A trusted, B not, C trusted by how it was loaded, D
  // not.
  EXPECT_EQ(announced, (std::vector<bool>{true, false, true, false}));
}

// A later answer is wrapped by forDocument in a check of window.__tnDoc, and is dropped before
// being evaluated once its document has been replaced.
TEST(Documents, AnAnswerReachesOnlyTheDocumentThatAsked) {
  documentHost h;
  std::vector<reply> kept;
  EXPECT_TRUE(h.Bind("tnLater", [&](reply r) { kept.push_back(r); }).ok());
  h.documentStarted("A", "https://service.test/app", false);
  h.message("A", R"({"id":1,"method":"tnLater"})");
  h.message("A", R"({"id":2,"method":"tnLater"})");
  ASSERT_EQ(kept.size(), 2u);
  kept[0].resolve("for A");
  h.evals.clear();
  h.turn();
  ASSERT_EQ(h.evals.size(), 1u);
  EXPECT_EQ(h.evals[0], forDocument("A", resolved("1", "\"for A\"")))
      << "the script itself checks the document it lands in";
  EXPECT_THAT(h.evals[0], StartsWith("if (window.__tnDoc === \"A\")"));

  // The page reloads: the same call number now means another call of another document.
  h.documentStarted("A2", "https://service.test/app", false);
  kept[1].resolve("for A");
  h.evals.clear();
  h.turn();
  EXPECT_TRUE(h.evals.empty()) << "an answer for a document that is gone is dropped";
}

// Events are evaluated at once, with no turn. Emit reaches the current document only while it is
// trusted and is dropped when there is none; EmitTo reaches the document whose number Document()
// returned only while that document is still current.
TEST(Documents, EventsGoOnlyToTheTrustedDocumentOnScreen) {
  documentHost h;
  h.Emit("before any document");
  h.documentStarted("A", "https://service.test/app", false);
  const std::uint64_t asked = h.Document();
  h.Emit("event");
  h.EmitTo(asked, "for A");
  h.documentStarted("B", "https://elsewhere.test/", false);
  h.Emit("not for B");
  h.documentStarted("C", "https://service.test/app", false);
  h.EmitTo(asked, "for A, after A is gone");
  EXPECT_EQ(h.evals, (std::vector<std::string>{forDocument("A", "event"), forDocument("A", "for A")}));
}

// The serving origin's pages are shown; about:blank is shown only when the program itself loaded
// it; other http and https addresses get the outside verdict; every other scheme and any address
// without a host or unparseable is refused.
TEST(Navigation, TheWindowShowsOnlyTheServiceAndItsOwnPages) {
  const auto service = [](const std::string& a) { return servicePage(a, "http://127.0.0.1:8080"); };
  struct Case {
    const char* address;
    bool ours;
    navigationVerdict verdict;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/app", false, navigationVerdict::show},
      {"about:blank", true, navigationVerdict::show},
      {"about:blank", false, navigationVerdict::refuse},
      {"https://elsewhere.test/sign-in?x=1", false, navigationVerdict::outside},
      {"http://127.0.0.1:8081/", false, navigationVerdict::outside},
      {"data:text/html,<script>tnGetConfig()</script>", false, navigationVerdict::refuse},
      {"javascript:tnGetConfig()", false, navigationVerdict::refuse},
      {"file:///etc/passwd", false, navigationVerdict::refuse},
      {"blob:http://127.0.0.1:8080/1234", false, navigationVerdict::refuse},
      {"talvorn://invite/x", false, navigationVerdict::refuse},
      {"https:///no-host", false, navigationVerdict::refuse},
      {"not a url", false, navigationVerdict::refuse},
  };
  for (const Case& c : cases)
    EXPECT_EQ(topLevelNavigation(c.address, c.ours, service), c.verdict) << c.address;
}

// A page call or a drain from another thread throws std::logic_error, and afterwards the host
// still answers the same call on the UI thread.
TEST(UIThread, PageCallsAndTheQueueRefuseOtherThreads) {
  fakeHost h;
  EXPECT_TRUE(h.Bind("tnBool", [] { return true; }).ok());
  std::thread([&] {
    EXPECT_THROW(h.msgcb(R"({"id":1,"method":"tnBool"})"), std::logic_error);
    EXPECT_THROW(h.turn(), std::logic_error);
  }).join();
  EXPECT_EQ(h.call(R"({"id":1,"method":"tnBool"})"), resolved("1", "true"));
}

}  // namespace
}  // namespace talvorn
