// The script bridge in the real browser: the call protocol as the page sees it, and who may call.
#include <fstream>

#include "harness.h"

namespace talvorn::e2e {
namespace {

// Pages of a second origin: another port of the loopback address.
const char* framePage = R"(<!DOCTYPE html><script>
(async function () {
  var call = JSON.stringify({id: 1, method: "tnSetLowCfg", params: [true]});
  var r = {kind: "frame", bound: typeof window.tnSetLowCfg};
  try { window.tnSetLowCfg(true); r.viaBinding = "sent"; } catch (e) { r.viaBinding = e.name; }
  try {
    window.webkit.messageHandlers.external.postMessage(call);
    window.webkit.messageHandlers.external.postMessage("00000000000000000000000000000000about:blank\n-s" + call);
    r.viaHandler = "sent";
  } catch (e) { r.viaHandler = e.name; }
  try { parent.external.invoke(call); r.viaParent = "sent"; } catch (e) { r.viaParent = e.name; }
  await fetch("/__test/report", {method: "POST", headers: {"Content-Type": "text/plain"}, body: JSON.stringify(r)});
})();
</script>)";

// Members are built in declaration order, so `written` puts frame.html into `pages` before `other`
// starts serving that folder as the second origin.
class BridgeTest : public AppTest {
 protected:
  static bool writePages(const fs::path& dir) {
    std::ofstream(dir / "frame.html") << framePage;
    return true;
  }

  // Starts the program on the console page and waits until the page reports that it is ready.
  void startReady() {
    startApp();
    ASSERT_FALSE(service.waitReport("ready", 30s).is_null()) << "the console page did not report ready";
  }

  // Parses without exceptions, so a missing or unreadable desktop.json, or one lacking `lowMode`,
  // counts as not saved.
  bool lowModeSaved() {
    std::ifstream in(program.dataDir() / "desktop.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    json cfg = json::parse(text, nullptr, false);
    return cfg.is_object() && cfg.value("lowMode", false);
  }

  TempDir pages{"talvorn-pages"};
  bool written = writePages(pages.path());
  DevService other{{"--root", pages.path().string()}};
};

// The page's `external.invoke` is wrapped just for the two calls and then restored, recording each
// id as it leaves; the ids must be `nextSeq` and the one after, and the promises must settle in
// call order.
TEST_F(BridgeTest, BackToBackCallsGetConsecutiveIdsAndSettleInOrder) {
  startReady();
  json r = service.eval(R"((function () {
    var sent = [], order = [], invoke = window.external.invoke;
    window.external.invoke = function (s) { sent.push(JSON.parse(s).id); invoke(s); };
    var n = window._rpc.nextSeq;
    var a = tnLowMode().then(function () { order.push("first"); });
    var b = tnGpuOff().then(function () { order.push("second"); });
    window.external.invoke = invoke;
    return Promise.all([a, b]).then(function () {
      return {n: n, sent: sent, order: order, pending: Object.keys(window._rpc).filter(function (k) {
        return k !== "nextSeq" && window._rpc[k] !== undefined; })};
    });
  })())");
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  const json& v = r["value"];
  // `n` is read before the first call, so with n = 7 the ids expected are 7 and 8.
  const int n = v["n"].get<int>();
  EXPECT_EQ(v["sent"], json::array({n, n + 1}));
  EXPECT_EQ(v["order"], json::array({"first", "second"}));
  EXPECT_EQ(v["pending"], json::array()) << "a settled call leaves its entry undefined";
}

TEST_F(BridgeTest, ResultsErrorsAndBadRecordsAsThePageSeesThem) {
  startReady();
  struct Case {
    const char* fn;
    json args;
    json expect;  // the console's result report without id and kind
  };
  // A call with too few or too many arguments is rejected with the same message, and opening a
  // mailto address or a foreign https address resolves to false rather than failing.
  const Case cases[] = {
      {"tnLowMode", json::array(), {{"ok", true}, {"value", false}}},
      {"tnLastCrash", json::array(), {{"ok", true}, {"value", ""}}},
      {"tnStreaming", json::array({true}), {{"ok", true}, {"value", nullptr}}},
      {"tnLowMode", json::array({true}), {{"ok", false}, {"error", "function arguments mismatch"}}},
      {"tnSetLowCfg", json::array(), {{"ok", false}, {"error", "function arguments mismatch"}}},
      {"tnOpenExternal", json::array({"mailto:someone@example.com"}), {{"ok", true}, {"value", false}}},
      {"tnOpenURL", json::array({"https://elsewhere.test/x"}), {{"ok", true}, {"value", false}}},
  };
  for (const Case& c : cases) {
    json r = service.call(c.fn, c.args);
    ASSERT_FALSE(r.is_null()) << c.fn << " did not settle";
    EXPECT_EQ(r["ok"], c.expect["ok"]) << c.fn << " " << r.dump();
    // Only the field that belongs to the expected outcome is compared: the value for a success,
    // the error text for a rejection.
    if (c.expect["ok"])
      EXPECT_EQ(r["value"], c.expect["value"]) << c.fn;
    else
      EXPECT_EQ(r["error"], c.expect["error"]) << c.fn;
  }
  // This must run before the successful set below, otherwise `lowModeSaved` would already be true
  // and could not show that the refused call left the config alone.
  json wrongType = service.call("tnSetLowCfg", json::array({"yes"}));
  EXPECT_FALSE(wrongType.value("ok", true));
  EXPECT_TRUE(wrongType["error"].is_string()) << "a rejection delivers a plain string";
  EXPECT_FALSE(lowModeSaved()) << "a refused call does not run";

  // A successful set resolves with null, the getter then reports true, and the file on disk
  // follows.
  json set = service.call("tnSetLowCfg", json::array({true}));
  EXPECT_EQ(set["value"], nullptr);
  EXPECT_EQ(service.call("tnLowMode")["value"], true);
  EXPECT_TRUE(lowModeSaved());

  // A name nobody bound resolves with null; records that do not decode never settle.
  json r = service.eval(R"((function () {
    function raw(text) {
      var seq = window._rpc.nextSeq++;
      var p = new Promise(function (resolve, reject) { window._rpc[seq] = {resolve: resolve, reject: reject}; });
      window.external.invoke(text.replace("SEQ", seq));
      return p.then(function (v) { return {settled: v}; });
    }
    var timeout = new Promise(function (r) { setTimeout(function () { r("pending"); }, 1500); });
    return Promise.all([
      raw('{"id":SEQ,"method":"tnNoSuchFunction","params":[1,"x"]}'),
      Promise.race([raw('{"id":SEQ.5,"method":"tnLowMode","params":[]}'), timeout]),
      Promise.race([raw('{"id":SEQ,"method":"tnLowMode","params":{}}'), timeout])]);
  })())");
  // The 1500 ms race turns a call that never settles into the string "pending".
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(r["value"], json::parse(R"([{"settled":null},"pending","pending"])"));
  // Each of the two bad records logs one decode failure; the unknown function name decodes and is
  // not counted.
  EXPECT_EQ(count(program.output(), "invalid RPC message: "), 2) << program.output();
}

TEST_F(BridgeTest, IframeFromAnotherOriginCannotCall) {
  startReady();
  // The frame's URL is JSON-encoded, so it enters the script as a quoted string literal.
  json r = service.eval("var f = document.createElement('iframe'); f.src = " +
                        json(other.origin() + "/frame.html").dump() + "; document.body.appendChild(f); true");
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  // The frame posts its report to the second server, not to the program's own service, so it is
  // awaited there.
  json frame = other.waitReport("frame", 20s);
  ASSERT_FALSE(frame.is_null()) << "the frame did not report";
  EXPECT_EQ(frame["viaBinding"], "TypeError") << "a subframe has no transport";
  EXPECT_EQ(frame["viaHandler"], "sent") << "the raw handler is reachable, so only the token keeps it out";
  EXPECT_EQ(frame["viaParent"], "SecurityError");
  // The frame's messages left before its report; this call of the page travels the same channel
  // after them, so its answer comes after they were handled.
  EXPECT_EQ(service.call("tnLowMode")["value"], false);
  // Neither of the frame's handler messages ran `tnSetLowCfg(true)`.
  EXPECT_FALSE(lowModeSaved());
  // Unlike the bad records in the previous test, the frame's messages are not decoded at all, so
  // no failure is logged for them.
  EXPECT_EQ(count(program.output(), "invalid RPC message"), 0) << "dropped before decoding";
}

}  // namespace
}  // namespace talvorn::e2e
