// The tray, menu, notifications and main-window rules over fake ports.
#include "desktop/desktop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

#include "base/settings.h"
#include "base/texts.h"
#include "desktop_fakes.h"

namespace talvorn {
namespace {

TEST(DesktopVoice, PictureAndTooltipFollowTheState) {
  struct row {
    voiceState s;
    const char *picture, *en, *fa;
  } rows[] = {
      {{false, false, false}, "base", "TALVORN", "TALVORN"},
      {{false, true, true}, "base", "TALVORN", "TALVORN"},
      {{true, false, false}, "base", "TALVORN — in voice", "TALVORN — در کانال صوتی"},
      {{true, true, false}, "mute", "TALVORN — mic muted", "TALVORN — میکروفون قطع"},
      {{true, false, true}, "deaf", "TALVORN — deafened", "TALVORN — صدا قطع"},
      {{true, true, true}, "deaf", "TALVORN — deafened", "TALVORN — صدا قطع"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.en);
    EXPECT_EQ(statePicture(r.s), r.picture);
    EXPECT_EQ(trayTooltip(r.s, "en"), r.en);
    EXPECT_EQ(trayTooltip(r.s, "fa"), r.fa);
  }
}

// decodeVoiceState changes only what the text validly sets. Here deaf becomes true and inVoice
// keeps its earlier true. The non-boolean "yes" leaves muted as it was, and it was already true.
// Every malformed or non-object text returns false and leaves the state exactly as the first call
// left it.
TEST(DesktopVoice, DecodeKeepsWhatTheTextDoesNotSay) {
  voiceState s{true, true, false};
  EXPECT_TRUE(decodeVoiceState(R"({"deaf":true,"muted":"yes"})", s));
  EXPECT_EQ(s, (voiceState{true, true, true}));
  for (const char* bad : {"", "{", "[true]", "true", "{\"inVoice\":false", "null"}) {
    EXPECT_FALSE(decodeVoiceState(bad, s)) << bad;
    EXPECT_EQ(s, (voiceState{true, true, true})) << bad;
  }
}

// Limits count UTF-16 units, not bytes. A Persian letter is 2 bytes but 1 unit. An emoji is 4
// bytes and 2 units, so it is dropped whole when only one unit is left. Each byte of an invalid,
// overlong or cut-off sequence becomes its own U+FFFD, so "\xED\xA0\x80" turns into three
// replacements.
TEST(DesktopText, CutsNeverSplitACharacter) {
  const std::string fa = "سلام";          // 2 bytes, 1 unit each
  const std::string face = "\U0001F600";  // 4 bytes, a surrogate pair
  struct row {
    std::string in;
    std::size_t units;
    std::string out;
  } rows[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {fa, 3, "سلا"},
      {"ab" + face, 3, "ab"},  // the pair does not fit in the last unit
      {"ab" + face, 4, "ab" + face},
      {face + face, 3, face},
      {"a\xE2\x82"
       "b",
       5,
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},                                                        // a cut-off sequence is not passed on
      {"\xC0\xAF", 5, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", 5, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate written as UTF-8
      {"", 0, ""},
  };
  for (auto& r : rows) EXPECT_EQ(cutToUTF16Units(r.in, r.units), r.out) << r.in << " " << r.units;
}

class DesktopCore : public ::testing::Test {
 protected:
  // cfg lives outside the fixture, so it is reset on both ends. Otherwise one test's menu or close
  // choices would leak into the next.
  void SetUp() override { cfg = settings{}; }
  void TearDown() override { cfg = settings{}; }

  callLog log;
  fakeTray tray{log};
  fakeNotifier notifier{log};
  fakeWindow window{log};
  fakeProgram program{log};
  fakeAutostart autostart{log};
  bool quitting = false;
  // The core's clock port returns this value, so time moves only when a test moves it.
  std::chrono::steady_clock::time_point now{};
  // The step the core asked for and when it is due.
  std::function<void()> step;
  std::chrono::steady_clock::time_point stepAt{};
  // All ports write to the same callLog, so tests check the order of calls across tray, window,
  // page and save, not just which calls happened.
  desktopCore core{desktopPorts{
      tray, notifier, window, program, autostart,
      [this](const std::string& a, bool down) { log.push_back("fire " + a + (down ? " down" : " up")); },
      [this](const std::string& script) { log.push_back("eval " + script); },
      [this](const std::string& line) { log.push_back("log " + line); }, [this] { log.push_back("save"); },
      [this] { return quitting; }, [this] { return now; },
      [this](std::chrono::milliseconds delay, std::function<void()> s) {
        // Only one pending step is kept. A second request replaces the first instead of queueing
        // behind it.
        step = std::move(s);
        stepAt = now + delay;
      }}};
  // Lets time pass up to the step asked for, and runs it.
  void runStep() {
    ASSERT_TRUE(step);
    // max keeps time from running backwards when the test has already moved now past the step's
    // due time.
    now = std::max(now, stepAt);
    // The step is cleared before it runs. A step that schedules another therefore leaves that new
    // one in place rather than having it wiped afterwards.
    std::exchange(step, nullptr)();
  }
};

// trayAdded sends the tip and base picture. Each setState resends the tip, but the picture changes
// only when it differs. Invalid JSON still resends the unchanged tip.
TEST_F(DesktopCore, SameStateTwiceChangesThePictureOnce) {
  core.trayAdded();
  core.setState(R"({"inVoice":true,"muted":true})");
  core.setState(R"({"inVoice":true,"muted":true})");
  core.setState("not json");
  EXPECT_EQ(log, (callLog{"tip TALVORN", "picture base", "tip TALVORN — mic muted", "picture mute",
                          "tip TALVORN — mic muted", "tip TALVORN — mic muted"}));
}

// The title is cut to 63 units and the body to 255, so the emoji after the 300 x's never fits.
TEST_F(DesktopCore, NotificationTextsAreCutToTheirArrays) {
  core.notify(std::string(70, 't'), std::string(300, 'x') + "\U0001F600");
  EXPECT_EQ(log, (callLog{"notify " + std::string(63, 't') + " | " + std::string(255, 'x')}));
}

// A page that notifies in a loop: a few go out at once, then the newest one per gap; nothing stacks.
TEST_F(DesktopCore, NotificationsInABurstReplaceRatherThanStack) {
  // The first three go out at once. The other 19997 collapse into one pending slot, each replacing
  // the last.
  for (int i = 0; i < 20000; ++i) core.notify("t", std::to_string(i));
  EXPECT_EQ(log, (callLog{"notify t | 0", "notify t | 1", "notify t | 2"}));
  ASSERT_TRUE(step) << "the newest waits for its turn";
  // The held notification is due one gap after the moment the burst was spent.
  EXPECT_EQ(stepAt - now, notificationPacer::gap);
  log.clear();
  runStep();
  EXPECT_EQ(log, callLog{"notify t | 19999"});
  EXPECT_FALSE(step) << "nothing else waits";

  // Still coming: one per gap, each the newest of its gap.
  log.clear();
  // Each round of 100 arrives within one gap. runStep then advances a full gap and sends only that
  // round's last text.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 100; ++i) core.notify("t", std::to_string(round) + "-" + std::to_string(i));
    runStep();
  }
  EXPECT_EQ(log, (callLog{"notify t | 0-99", "notify t | 1-99", "notify t | 2-99"}));

  // A quiet spell gives the whole burst back.
  now += notificationPacer::gap * notificationPacer::burst;
  log.clear();
  // After burst times gap of quiet, the pacer again lets a full burst through with nothing
  // scheduled.
  for (int i = 0; i < notificationPacer::burst; ++i) core.notify("t", "again");
  EXPECT_EQ(log.size(), std::size_t(notificationPacer::burst));
  EXPECT_FALSE(step);
}

// submit returns the notification to show now, or nothing if it is held. due reports when the held
// one may go, and take releases it only at or after that time.
TEST(NotificationPacer, ATurnThatCameGoesToTheNewest) {
  using clock = notificationPacer::clock;
  notificationPacer p;
  const clock::time_point t0{};
  for (int i = 0; i < notificationPacer::burst; ++i) ASSERT_TRUE(p.submit({"t", "burst"}, t0));
  EXPECT_FALSE(p.submit({"t", "old"}, t0));
  EXPECT_EQ(p.due(), t0 + notificationPacer::gap);
  EXPECT_FALSE(p.take(t0 + notificationPacer::gap - std::chrono::milliseconds(1))) << "not before its turn";
  // Its turn came, but a newer one arrived before the loop got to it: the newer goes, the older is gone.
  EXPECT_EQ(p.submit({"t", "new"}, t0 + notificationPacer::gap)->text, "new");
  EXPECT_FALSE(p.due());
  EXPECT_FALSE(p.take(t0 + notificationPacer::gap * 10));
}

// Each item prints as its id, then "c" if checked and "g" if greyed, with "|" for a separator.
// With default settings and no voice, both voice items are greyed.
TEST_F(DesktopCore, MenuMarksShowTheStateOfTheMoment) {
  auto marks = [&] {
    std::string out;
    for (auto& i : core.menu())
      out += i.separator ? "|"
                         : std::to_string(int(i.id)) + (i.checked ? "c" : "") + (i.greyed ? "g" : "") + " ";
    return out;
  };
  EXPECT_EQ(marks(), "1 |2g 3g |4 5c |40 6 42c 41 7 |9 ");
  // Being in voice and deafened ungreys the voice items and checks deafen. The remaining settings
  // flip their own marks, and Net "direct" moves the check from one net item to the other.
  core.setState(R"({"inVoice":true,"deaf":true})");
  autostart.isOn = true;
  cfg.CloseToTray = false;
  cfg.LowMode = cfg.NoGPU = true;
  cfg.Net = "direct";
  EXPECT_EQ(marks(), "1 |2 3c |4c 5 |40c 6c 42 41c 7 |9 ");

  cfg.Lang = "fa";
  auto items = core.menu();
  // Expected text goes through userText, so the test follows whatever lookup the menu itself uses
  // for "fa".
  EXPECT_EQ(items[0].text, userText("fa", "", "باز کردن TALVORN"));
  EXPECT_EQ(items.back().text, userText("fa", "", "خروج"));
}

// Choices that change a setting save first and then act. Net items act only when the choice
// differs from the current Net, and any value other than "direct" counts as system. Ids outside
// the menu do nothing.
TEST_F(DesktopCore, MenuChoices) {
  struct row {
    menuId id;
    std::string net;
    callLog calls;
  } rows[] = {
      {menuId::open, "", {"show"}},
      {menuId::mute, "", {"fire mute down"}},
      {menuId::deafen, "", {"fire deaf down"}},
      {menuId::autostart, "", {"autostart on"}},
      {menuId::closeToTray, "", {"save"}},
      {menuId::liteMode, "", {"save", "eval window.tnSetLow&&window.tnSetLow(true)"}},
      {menuId::safeMode, "", {"save", "restart"}},
      {menuId::netSystem, "", {}},  // already checked: nothing restarts
      {menuId::netSystem, "direct", {"save", "restart"}},
      {menuId::netSystem, "other", {"save", "restart"}},
      {menuId::netDirect, "direct", {}},
      {menuId::netDirect, "", {"save", "restart"}},
      {menuId::clearCache, "", {"restart --clearcache"}},
      {menuId::quit, "", {"quit"}},
      {menuId(0), "", {}},
      {menuId(8), "", {}},
  };
  for (auto& r : rows) {
    // Settings are reset for each row because choices change them, and the next row's expectations
    // assume defaults.
    cfg = settings{};
    cfg.Net = r.net;
    log.clear();
    core.choose(int(r.id));
    EXPECT_EQ(log, r.calls) << int(r.id) << " " << r.net;
  }
  // closeToTray flips its default of true to false. netDirect stores "direct" and netSystem stores
  // "".
  cfg = settings{};
  core.choose(int(menuId::closeToTray));
  EXPECT_FALSE(cfg.CloseToTray);
  core.choose(int(menuId::netDirect));
  EXPECT_EQ(cfg.Net, "direct");
  core.choose(int(menuId::netSystem));
  EXPECT_EQ(cfg.Net, "");
}

// Lite mode applies live: each toggle saves and tells the page its new value, with no restart. The
// && guard keeps the script harmless when the page lacks the function.
TEST_F(DesktopCore, LiteModeTwiceTellsThePageEachValueWithoutRestart) {
  core.choose(int(menuId::liteMode));
  auto items = core.menu();
  EXPECT_TRUE(
      std::find_if(items.begin(), items.end(), [](auto& i) { return i.id == menuId::liteMode; })->checked);
  core.choose(int(menuId::liteMode));
  EXPECT_FALSE(cfg.LowMode);
  EXPECT_EQ(log, (callLog{"save", "eval window.tnSetLow&&window.tnSetLow(true)", "save",
                          "eval window.tnSetLow&&window.tnSetLow(false)"}));
}

// TrayHinted is preset so no hint notification appears. Close ends the program when closeToTray is
// off or a quit is under way. It minimises when no icon is shown, and hides only while one is.
TEST_F(DesktopCore, CloseHidesOnlyWhileAnIconIsShown) {
  struct row {
    bool closeToTray, quitting, iconShown;
    closeOutcome outcome;
    callLog calls;
  } rows[] = {
      {false, false, true, closeOutcome::end, {"tray remove"}},
      {true, true, true, closeOutcome::end, {"tray remove"}},
      {true, false, false, closeOutcome::minimised, {"minimise"}},
      {true, false, true, closeOutcome::hidden, {"hide"}},
  };
  for (auto& r : rows) {
    cfg.CloseToTray = r.closeToTray;
    cfg.TrayHinted = true;
    quitting = r.quitting;
    tray.isShown = r.iconShown;
    log.clear();
    EXPECT_EQ(core.close(), r.outcome);
    EXPECT_EQ(log, r.calls);
  }
}

// Only the first hide sends the hint. It saves TrayHinted before notifying, and a later close just
// hides.
TEST_F(DesktopCore, TheTrayHintComesOnceAndIsSaved) {
  cfg.Lang = "fa";
  core.close();
  core.close();
  EXPECT_TRUE(cfg.TrayHinted);
  const std::string hint =
      userText("fa", "",
               "TALVORN در سینی سیستم (کنار ساعت) فعال میماند تا صدا قطع نشود. برای خروج، "
               "روی آیکون راستکلیک کنید.");
  EXPECT_EQ(log, (callLog{"hide", "save", "notify TALVORN | " + hint, "hide"}));
}

// Commands match exactly, so case and trailing spaces make them unknown. max restores when already
// maximised, and edge resizes are ignored while maximised.
TEST_F(DesktopCore, WindowCommands) {
  struct row {
    const char* text;
    bool maximised;
    callLog calls;
  } rows[] = {
      {"max", false, {"maximise"}},
      {"max", true, {"restore"}},
      {"min", false, {"minimise"}},
      {"drag", true, {"move"}},
      {"close", false, {"close"}},
      {"rs-t", false, {"resize t"}},
      {"rs-tl", false, {"resize tl"}},
      {"rs-tr", false, {"resize tr"}},
      {"rs-t", true, {}},
      {"rs-tr", true, {}},
      {"MAX", false, {}},
      {"max ", false, {}},
      {"", false, {}},
  };
  for (auto& r : rows) {
    window.isMax = r.maximised;
    log.clear();
    core.command(r.text);
    EXPECT_EQ(log, r.calls) << r.text << " " << r.maximised;
  }
}

// Setting the same value twice reaches the window once, so the frame saved on entering fullscreen
// is not overwritten by the second call.
TEST_F(DesktopCore, FullscreenTwiceSavesTheFrameOnce) {
  core.setFullscreen(true);
  core.setFullscreen(true);
  EXPECT_TRUE(core.fullscreen());
  core.setFullscreen(false);
  core.setFullscreen(false);
  EXPECT_EQ(log, (callLog{"fullscreen on", "fullscreen off"}));
}

}  // namespace
}  // namespace talvorn
