/*
 * Tests for presence reporting: a table of game executables, helpers that find the running game,
 * the idle time and a Spotify track, presencePass turning these into scripts for the page, and
 * presenceLoop running passes on its own thread. The three fake platform ports all read one
 * fakeWorld under its mutex, because the loop calls them from another thread. A recorder collects
 * the scripts and log lines. Pass tests call run and waited by hand, one pass at a time. Loop
 * tests use holdPass and the condition variables to stop the loop at a known point.
 */
#include "presence/presence.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/settings.h"
#include "base/text.h"

namespace talvorn {
namespace {

using namespace std::chrono_literals;

// The note before a track as jsQuote writes it (a surrogate pair).
const std::string note = "\\ud83c\\udfb5 ";

// quoted must already be a JavaScript string literal, quotes included, as the page receives it.
std::string activityScript(const std::string& quoted) {
  return "window.__tnActivity&&window.__tnActivity(" + quoted + ")";
}
const std::string idleTrue = "window.__tnIdle&&window.__tnIdle(true)";
const std::string idleFalse = "window.__tnIdle&&window.__tnIdle(false)";

// The platform as the tests set it; read from the loop's thread, so everything is under one lock.
struct fakeWorld {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> procs;
  std::chrono::milliseconds idle{0};
  std::string track;
  bool throwProcs = false;
  // Counts every listing, including ones that throw, so loop tests can count passes.
  int listed = 0;
  // holdPass keeps a listing blocked; inPass tells the waiting test that a pass has reached the
  // listing.
  bool holdPass = false, inPass = false;

  // Blocks the pass that lists processes while holdPass is set.
  std::vector<std::string> list() {
    std::unique_lock lock(mu);
    ++listed;
    inPass = true;
    cv.notify_all();
    // The wait releases mu while blocked, so the test can take the lock to clear holdPass; the
    // notify before it wakes a test waiting for inPass.
    cv.wait(lock, [this] { return !holdPass; });
    inPass = false;
    // Thrown after the hold, so a failing listing is still counted and can still be held.
    if (throwProcs) throw std::runtime_error("no snapshot");
    return procs;
  }
};

struct fakeProcesses : ProcessList {
  fakeWorld& w;
  explicit fakeProcesses(fakeWorld& w) : w(w) {}
  std::vector<std::string> executables() override { return w.list(); }
};
struct fakeIdle : IdleClock {
  fakeWorld& w;
  explicit fakeIdle(fakeWorld& w) : w(w) {}
  std::chrono::milliseconds idleFor() override {
    std::lock_guard lock(w.mu);
    return w.idle;
  }
};
struct fakeMusic : NowPlaying {
  fakeWorld& w;
  explicit fakeMusic(fakeWorld& w) : w(w) {}
  std::string nowPlaying() override {
    std::lock_guard lock(w.mu);
    return w.track;
  }
};

// Each port keeps a reference to w, so the world must outlive the ports and whatever owns them.
presencePorts portsOver(fakeWorld& w) {
  return {std::make_unique<fakeProcesses>(w), std::make_unique<fakeIdle>(w), std::make_unique<fakeMusic>(w)};
}

// What reached the page and the log, in order.
struct recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> scripts, logs;
  // Notifies on each script so a loop test can wait until a given number has arrived.
  scriptFn eval() {
    return [this](const std::string& s) {
      std::lock_guard lock(mu);
      scripts.push_back(s);
      cv.notify_all();
    };
  }
  // No notify here: tests read logs only after stop or after a pass on their own thread.
  logFn log() {
    return [this](const std::string& s) {
      std::lock_guard lock(mu);
      logs.push_back(s);
    };
  }
  // Empties the list, so each step returns only what its own pass sent.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(scripts, {});
  }
};

// No lock needed: runningGame is called on the test's thread only.
struct listedProcesses : ProcessList {
  std::vector<std::string> names;
  explicit listedProcesses(std::vector<std::string> n) : names(std::move(n)) {}
  std::vector<std::string> executables() override { return names; }
};

TEST(Games, TableHasEveryRowOnceUnderALowerCaseExecutableName) {
  const auto& names = gameNames();
  EXPECT_EQ(names.size(), 94u);  // a repeated key would have replaced a row
  for (const auto& [exe, game] : names) {
    // Keys are all lower case, so a listed name can be lower-cased once and looked up directly.
    EXPECT_EQ(exe, toLower(exe));
    EXPECT_TRUE(exe.ends_with(".exe")) << exe;
    EXPECT_FALSE(game.empty()) << exe;
  }
  EXPECT_EQ(names.at("cs2.exe"), "Counter-Strike 2");
  EXPECT_EQ(names.at("osu!.exe"), "osu!");
  EXPECT_EQ(names.at("helldivers2.exe"), "HELLDIVERS 2");
}

// The process list's order decides, not the table's: "Dota2.exe" is listed before "cs2.exe" and
// wins. Only an exact executable name counts, not a prefix, suffix or name without ".exe".
TEST(Games, FirstListedProcessInTheTableWinsWhateverItsLetterCase) {
  const struct {
    std::vector<std::string> procs;
    std::string game;
  } cases[] = {
      {{"CS2.EXE"}, "Counter-Strike 2"},
      {{"explorer.exe", "Dota2.exe", "cs2.exe"}, "Dota 2"},
      {{"cs2.exe", "dota2.exe"}, "Counter-Strike 2"},
      {{"League of Legends.exe"}, "League of Legends"},
      {{"\xff\xfe.exe", "\xc3", "eldenring.exe"}, "ELDEN RING"},  // names that are not UTF-8 are passed by
      {{"cs2", "cs2.exe.bak", "xcs2.exe", ""}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    listedProcesses p(c.procs);
    EXPECT_EQ(runningGame(p), c.game) << (c.procs.empty() ? "" : c.procs[0]);
  }
}

TEST(Games, ExecutableNameIsWhatFollowsTheLastSlashOfEitherKind) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Games\\CS2.EXE", "CS2.EXE"},
      {"/opt/games/cs2.exe", "cs2.exe"},
      {"Z:\\home/user\\games/Dota2.exe", "Dota2.exe"},
      {"cs2.exe", "cs2.exe"},
      {"./wine-preloader", "wine-preloader"},
      {"dir/", ""},
      {"", ""},
  };
  // Both '\\' and '/' separate folders, even mixed; a trailing slash leaves "".
  for (const auto& [arg, name] : cases) EXPECT_EQ(executableName(arg), name) << arg;
}

TEST(Idle, TickDifferenceSurvivesTheCounterWrap) {
  // The difference is taken in unsigned 32-bit arithmetic: from 0xFFFFFF00 to 0x100 is 0x100 +
  // 0x100 = 512 ticks.
  EXPECT_EQ(ticksBetween(1000, 601000), 600000ms);
  EXPECT_EQ(ticksBetween(0xFFFFFF00u, 0x100u), 512ms);
  EXPECT_EQ(ticksBetween(0xFFFFFFFFu, 0u), 1ms);
  EXPECT_EQ(ticksBetween(5, 5), 0ms);
}

TEST(Spotify, WindowTitleShowsATrackOnlyWithADashAndNotAsSpotify) {
  const std::pair<std::string, std::string> cases[] = {
      {"Some Artist - Some Song", "Some Artist - Some Song"},
      {" \tArtist - Song \r\n", "Artist - Song"},
      {"Spotify Premium", ""},
      {"Spotify Free", ""},
      {"Spotify - Web Player", ""},
      {"Advertisement", ""},
      {"Artist-Song", ""},
      {"spotify - lower case is a track", "spotify - lower case is a track"},
      {"", ""},
  };
  // Whitespace is trimmed; a track needs " - " with spaces, and the capitalised "Spotify" titles
  // are refused while the lower-case one counts as a track.
  for (const auto& [title, track] : cases) EXPECT_EQ(spotifyTrackTitle(title), track) << title;

  // The executable match ignores letter case but must be the whole name.
  EXPECT_TRUE(isSpotifyExe("Spotify.EXE"));
  EXPECT_TRUE(isSpotifyExe("spotify.exe"));
  EXPECT_FALSE(isSpotifyExe("spotifylauncher.exe"));
  EXPECT_FALSE(isSpotifyExe("spotify"));
}

TEST(Spotify, TrackFromPlayerMetadataReadsAsTheWindowTitle) {
  EXPECT_EQ(spotifyTitleOf({"Artist"}, "Song"), "Artist - Song");
  // Non-empty artists are joined with ", "; no artist or no title gives "" rather than a half
  // title.
  EXPECT_EQ(spotifyTitleOf({"A", "", "B"}, "Song"), "A, B - Song");
  EXPECT_EQ(spotifyTitleOf({}, "Song"), "");
  EXPECT_EQ(spotifyTitleOf({""}, "Song"), "");
  EXPECT_EQ(spotifyTitleOf({"Artist"}, ""), "");
  // The invalid byte \xf6 becomes U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(spotifyTitleOf({"Bj\xf6rk"}, "Song"), "Bj\xEF\xBF\xBDrk - Song");

  // A long text is cut at a whole character.
  std::string longName;
  for (int i = 0; i < 600; ++i) longName += "\xC3\xA9";  // é
  const std::string cut = spotifyTitleOf({longName}, "Song");
  // 600 two-byte characters are 1200 bytes; the result keeps 1022 bytes, an even count, so no é is
  // split and " - Song" is cut off entirely.
  EXPECT_EQ(cut, longName.substr(0, 511 * 2));
}

// One pass after the other, as the loop runs them, with what each sent.
class PresencePass : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(cfgMu);
    // cfg is shared, so it is saved here and restored in TearDown.
    saved_ = cfg;
    cfg.GameDetect = true;
    cfg.AutoIdle = true;
  }
  void TearDown() override {
    std::lock_guard lock(cfgMu);
    cfg = saved_;
  }
  static void set(bool gameDetect, bool autoIdle) {
    std::lock_guard lock(cfgMu);
    cfg.GameDetect = gameDetect;
    cfg.AutoIdle = autoIdle;
  }
  // One pass and the wait after it.
  std::vector<std::string> step(bool woken = false) {
    pass.run();
    pass.waited(woken);
    return rec.take();
  }

  fakeWorld world;
  recorder rec;
  // Declared after world and rec because the pass holds ports and functions that refer to them.
  presencePass pass{portsOver(world), rec.eval(), rec.log()};

 private:
  settings saved_;
};

TEST_F(PresencePass, FirstPassSendsBothAndEverySixthRepeatsThem) {
  const std::vector<std::string> both{activityScript("\"\""), idleFalse};
  // Pass one sends the activity, empty with no game or track, and idle false.
  EXPECT_EQ(step(), both);
  for (int i = 1; i < 6; ++i) EXPECT_EQ(step(), std::vector<std::string>{}) << i;
  // Passes two to six send nothing; pass seven repeats both.
  EXPECT_EQ(step(), both);
  EXPECT_EQ(step(), std::vector<std::string>{});
}

TEST_F(PresencePass, GameIsSentOnceAndKeptForTheConfigurationExchange) {
  world.procs = {"explorer.exe", "CS2.EXE"};
  world.track = "Artist - Song";  // a game beats the music
  // The game wins over the track and carries no note prefix.
  EXPECT_EQ(step(), (std::vector<std::string>{activityScript("\"Counter-Strike 2\""), idleFalse}));
  EXPECT_EQ(pass.currentGame(), "Counter-Strike 2");
  EXPECT_EQ(step(), std::vector<std::string>{});

  world.procs = {};
  // With the game gone the track is sent, prefixed by the note.
  EXPECT_EQ(step(), std::vector<std::string>{activityScript("\"" + note + "Artist - Song\"")});
  EXPECT_EQ(pass.currentGame(), "");

  // Without game detection there is neither game nor track.
  world.procs = {"cs2.exe"};
  set(false, true);
  EXPECT_EQ(step(), std::vector<std::string>{activityScript("\"\"")});
  EXPECT_EQ(pass.currentGame(), "");
}

TEST_F(PresencePass, WakeSendsTheActivityAgainAtTheNextPass) {
  world.procs = {"dota2.exe"};
  step();
  // The woken wait sends nothing itself; the next pass resends the unchanged activity once.
  EXPECT_EQ(step(true), std::vector<std::string>{});
  EXPECT_EQ(step(), std::vector<std::string>{activityScript("\"Dota 2\"")});
  EXPECT_EQ(step(), std::vector<std::string>{});
}

TEST_F(PresencePass, IdleAfterMoreThanTenMinutesUnlessAGameRuns) {
  const struct {
    std::chrono::milliseconds idle;
    std::vector<std::string> procs;
    std::string track;
    bool autoIdle;
    // Idle needs autoIdle and more than 600000 ms without input; a running game suppresses it, a
    // track does not.
    bool idleSent;
  } cases[] = {
      {600s, {}, "", true, false},  // exactly ten minutes is not idle yet
      {600001ms, {}, "", true, true},
      {1h, {"rdr2.exe"}, "", true, false},
      {601s, {}, "Artist - Song", true, true},
      {1h, {}, "", false, false},
  };
  for (const auto& c : cases) {
    fakeWorld w;
    w.idle = c.idle;
    w.procs = c.procs;
    w.track = c.track;
    recorder r;
    set(true, c.autoIdle);
    presencePass p(portsOver(w), r.eval(), r.log());
    p.run();
    // A fresh pass always sends two scripts on its first run, the idle one second.
    ASSERT_EQ(r.scripts.size(), 2u);
    EXPECT_EQ(r.scripts[1], c.idleSent ? idleTrue : idleFalse) << c.idle.count();
  }
}

TEST_F(PresencePass, IdleIsSentWhenItChangesAndRepeatedWithTheRest) {
  step();
  world.idle = 601s;
  // An idle change is sent alone, without the activity.
  EXPECT_EQ(step(), std::vector<std::string>{idleTrue});
  for (int i = 2; i < 6; ++i) EXPECT_EQ(step(), std::vector<std::string>{});
  // The periodic repeat counts from pass one, not from the idle change: pass seven sends both.
  EXPECT_EQ(step(), (std::vector<std::string>{activityScript("\"\""), idleTrue}));
  world.idle = 2s;  // input again
  EXPECT_EQ(step(), std::vector<std::string>{idleFalse});
}

TEST_F(PresencePass, AFailingPortCountsAsNothingAndIsLoggedOnce) {
  world.throwProcs = true;
  world.idle = 700s;
  EXPECT_EQ(step(), (std::vector<std::string>{activityScript("\"\""), idleTrue}));
  // The second pass fails the same way but adds no log line.
  step();
  EXPECT_EQ(rec.logs, std::vector<std::string>{"presence: processes: no snapshot"});

  // A track title that is not UTF-8 reaches the page as a valid string.
  world.throwProcs = false;
  world.track = "A - \xff";
  EXPECT_EQ(step(), std::vector<std::string>{activityScript("\"" + note + "A - \\ufffd\"")});
}

TEST(PresenceLoop, WakeQueueHoldsFourAndDropsTheFifthWithoutBlocking) {
  fakeWorld world;
  recorder rec;
  {
    std::lock_guard lock(world.mu);
    world.holdPass = true;
  }
  presenceLoop loop(portsOver(world), rec.eval(), rec.log(), 1h);
  // holdPass was set before start, so the first pass blocks inside the listing.
  loop.start();
  {
    std::unique_lock lock(world.mu);
    world.cv.wait(lock, [&] { return world.inPass; });
  }
  // The loop is inside its first pass: the requests wait in the queue, the fifth finds no room.
  std::vector<bool> taken;
  // wake returns whether the request found room: four queue, the fifth is refused at once.
  for (int i = 0; i < 5; ++i) taken.push_back(loop.wake());
  EXPECT_EQ(taken, (std::vector<bool>{true, true, true, true, false}));
  {
    std::lock_guard lock(world.mu);
    world.holdPass = false;
  }
  world.cv.notify_all();

  // One pass per queued request, each sending the activity again; then the loop waits its hour.
  std::unique_lock lock(rec.mu);
  // Waits up to 20 s for two scripts from pass one plus one activity from each of the four woken
  // passes.
  ASSERT_TRUE(rec.cv.wait_for(lock, 20s, [&] { return rec.scripts.size() >= 6; }));
  lock.unlock();
  loop.stop();
  // One first pass plus four woken ones; the refused wake adds none, and the hour-long wait keeps
  // a sixth from starting.
  EXPECT_EQ(world.listed, 5);
  EXPECT_EQ(rec.scripts.size(), 6u);  // both on the first pass, the activity on each of the four
}

TEST(PresenceLoop, AThrowingPassGoesOnAndStopEndsTheLongWait) {
  fakeWorld world;
  world.throwProcs = true;
  recorder rec;
  presenceLoop loop(
      portsOver(world), [](const std::string&) { throw std::runtime_error("no page"); }, rec.log(), 1h);
  loop.start();
  loop.wake();
  {
    std::unique_lock lock(world.mu);
    ASSERT_TRUE(world.cv.wait_for(lock, 20s, [&] { return world.listed >= 2; }));
  }
  // The hour-long wait ends with stop (a wait that stop could not end would hold the test for it).
  loop.stop();
  // Exactly two passes, and each failure is logged once even though both passes hit both.
  EXPECT_EQ(world.listed, 2);
  EXPECT_EQ(rec.logs,
            (std::vector<std::string>{"presence: processes: no snapshot", "presence: pass: no page"}));
}

}  // namespace
}  // namespace talvorn
