/*
 * Exercises the settings exchange with the page. getConfig renders the global cfg, plus values
 * supplied through configPorts, as one JSON text. setConfig parses a JSON object, applies it to
 * cfg, saves it, and calls back through the ports. The fixture resets cfg and calls loadCfg before
 * each test. Its lambdas count tips, wakes and server loads, so a test can see which callbacks a
 * change fired. now() copies cfg under cfgMu to read the result.
 */
#include "page/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/deeplink.h"
#include "base/os.h"
#include "base/paths.h"
#include "base/settings.h"
#include "programdir.h"

namespace talvorn {
namespace {

namespace fs = std::filesystem;

class fakeAutostart final : public Autostart {
 public:
  bool on() override { return on_; }
  result<> set(bool on) override {
    on_ = on;
    ++sets;
    return {};
  }
  bool on_ = false;
  int sets = 0;
};

class ConfigExchange : public ::testing::Test {
 protected:
  ConfigExchange() {
    {
      // cfg is reset under cfgMu before loading, so a previous test's values cannot leak in.
      std::lock_guard lock(cfgMu);
      cfg = settings{};
    }
    loadCfg();
    server.set("https://a.test");
  }
  std::string fileText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  settings now() {
    std::lock_guard lock(cfgMu);
    return cfg;
  }

  ownProgramDir own{"talvorn-config"};
  fakeAutostart autostart;
  textCell server;
  int tips = 0, wakes = 0, loads = 0;
  // The ports are positional: the autostart fake, the server cell, the version string and a fixed
  // game name. Then come a check that always answers false, the callbacks counting tips, wakes and
  // loads, and one that ignores its text.
  configPorts ports{autostart,
                    server,
                    "2.6.42",
                    [] { return std::string("Counter-Strike 2"); },
                    [] { return false; },
                    [this] { ++tips; },
                    [this] { ++wakes; },
                    [this] { ++loads; },
                    [](const std::string&) {}};
};

TEST_F(ConfigExchange, TheAnswerHasTheTwelveKeysInByteOrderWithoutSpace) {
  // The expected text is built byte for byte, so key order, the lack of whitespace and every
  // default matter. dataDir goes through nlohmann::json::dump so any escaping in the path matches.
  EXPECT_EQ(getConfig(ports),
            R"({"autoIdle":true,"autostart":false,"cacheMb":250,"closeToTray":true,"dataDir":)" +
                nlohmann::json(dataDir()).dump() +
                R"(,"elevated":false,"game":"Counter-Strike 2","gameDetect":true,"runAsAdmin":false,)"
                R"("server":"https://a.test","startMin":false,"version":"2.6.42"})");
}

TEST_F(ConfigExchange, ChangesFollowTheirRules) {
  struct row {
    const char* json;
    std::int64_t cacheMb;
    bool closeToTray, startMin;
    const char* lang;
    int tips, wakes;
  };
  // A rejected row keeps every field at its settings{} value. cacheMb must be an integer from 50
  // to 10000, where 300.0 counts and 300.5 does not. One wrong type, or a non-object, rejects the
  // whole text, so startMin stays false. Keys match in any case, and a null passes without
  // rejecting. lang de changes nothing, while Lang fa sets Lang and fires one tip. The
  // gameDetect/autoIdle pair fires one wake.
  const row rows[] = {
      {R"({"cacheMb":49})", 0, true, false, "", 0, 0},
      {R"({"cacheMb":50})", 50, true, false, "", 0, 0},
      {R"({"cacheMb":10000})", 10000, true, false, "", 0, 0},
      {R"({"cacheMb":10001})", 0, true, false, "", 0, 0},
      {R"({"cacheMb":300.0})", 300, true, false, "", 0, 0},
      {R"({"cacheMb":18446744073709551615})", 0, true, false, "", 0, 0},
      // One wrong type, and nothing at all changes.
      {R"({"cacheMb":300.5,"startMin":true})", 0, true, false, "", 0, 0},
      {R"({"closeToTray":"no","startMin":true})", 0, true, false, "", 0, 0},
      {R"([true])", 0, true, false, "", 0, 0},
      {R"({"CLOSETOTRAY":false,"startMin":null})", 0, false, false, "", 0, 0},
      {R"({"lang":"de"})", 0, true, false, "", 0, 0},
      {R"({"Lang":"fa"})", 0, true, false, "fa", 1, 0},
      {R"({"gameDetect":false,"autoIdle":true})", 0, true, false, "", 0, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.json);
    {
      std::lock_guard lock(cfgMu);
      // Each row starts from a fresh cfg and zeroed counters, so rows cannot see each other's
      // effects.
      cfg = settings{};
    }
    tips = wakes = 0;
    setConfig(ports, r.json);
    settings s = now();
    EXPECT_EQ(s.CacheMB, r.cacheMb);
    EXPECT_EQ(s.CloseToTray, r.closeToTray);
    EXPECT_EQ(s.StartMin, r.startMin);
    EXPECT_EQ(s.Lang, r.lang);
    EXPECT_EQ(tips, r.tips);
    EXPECT_EQ(wakes, r.wakes);
  }
}

TEST_F(ConfigExchange, EveryAcceptedObjectIsSavedAndARejectedOneIsNot) {
  // 1 is a number where startMin needs a boolean, so nothing is written.
  setConfig(ports, R"({"startMin":1})");
  EXPECT_FALSE(fs::exists(cfgPath)) << "a wrong type saves nothing";
  setConfig(ports, "{}");
  EXPECT_TRUE(fs::exists(cfgPath)) << "an empty object is saved all the same";
  // autostart goes through the port's set. runAsAdmin is checked by decoding the saved file.
  setConfig(ports, R"({"autostart":true,"runAsAdmin":true})");
  EXPECT_TRUE(autostart.on_);
  settings s;
  ASSERT_TRUE(decodeCfg(fileText(cfgPath), s));
  EXPECT_TRUE(s.RunAsAdmin);
}

TEST_F(ConfigExchange, ANewServerIsTrimmedStoredAndLoaded) {
  const fs::path file = fs::path(exeDir()) / "server.txt";
  for (const char* refused : {R"({"server":"https://a.test/"})", R"({"server":"ftp://b.test"})",
                              R"({"server":"https://b.test/path?x=1"})", R"({"server":"http"})"}) {
    SCOPED_TRACE(refused);
    setConfig(ports, refused);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(server.get(), "https://a.test");
    EXPECT_EQ(loads, 0);
  }
  // Surrounding spaces, trailing slashes and the line end are trimmed. The file gets the value
  // plus one newline, and exactly one load follows.
  setConfig(ports, R"({"server":"  https://b.test:8443// \n"})");
  EXPECT_EQ(fileText(file), "https://b.test:8443\n");
  EXPECT_EQ(server.get(), "https://b.test:8443");
  EXPECT_EQ(loads, 1);
  fs::remove(file);
}

TEST(DeepLinks, ArriveInOrderAndThePageTakesTheLastOnce) {
  std::vector<std::string> queue;  // what reaches the UI thread, in order
  // setPending queues nothing. Each got queues show, followed by the page script only when the
  // link is non-empty. take returns the latest link, which replaced the pending one, and then
  // yields empty.
  deepLinks links([&] { queue.push_back("show"); }, [&](const std::string& s) { queue.push_back(s); });
  links.setPending("talvorn://start");
  links.got("talvorn://one");
  links.got("");
  links.got("TALVORN://two");
  EXPECT_EQ(queue, (std::vector<std::string>{"show", deepLinkScript("talvorn://one"), "show", "show",
                                             deepLinkScript("TALVORN://two")}));
  EXPECT_EQ(links.take(), "TALVORN://two");
  EXPECT_EQ(links.take(), "");
}

TEST(DeepLinks, TheScriptQuotesTheLinkAndDropsLineEndsAndSeparators) {
  // The quote and backslash are escaped and the newline is written as the two characters \n. The
  // carriage return, U+2028 and U+2029 are dropped. The && guard calls the page hook only when the
  // page defines it.
  EXPECT_EQ(deepLinkScript("talvorn:a\"b\\c\nd\re\u2028f\u2029g"),
            R"(window.__tnDeepLink&&window.__tnDeepLink("talvorn:a\"b\\c\ndefg"))");
}

}  // namespace
}  // namespace talvorn
