// The presence's Linux ports against the real system: processes from /proc, Spotify's player on a
// private session bus, the idle time of an X server of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "presence/presence_linux.h"
#include "tray_fakes.h"
#include "world.h"

// Last: Xlib's macros (None, Status...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace talvorn {
namespace {

using namespace std::chrono_literals;

// A process that sleeps under the first argument `name` until the test ends.
class namedSleeper {
 public:
  explicit namedSleeper(const char* name) {
    pid_ = fork();
    if (pid_ == 0) {
      execlp("sleep", name, "60", nullptr);
      _exit(127);
    }
  }
  ~namedSleeper() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(ProcProcesses, KnowsProgramsByTheirFirstArgumentInEitherPathForm) {
  namedSleeper windowsPath("C:\\Games\\CS2.EXE");
  namedSleeper unixPath("/opt/games/counter strike/cs2.exe");
  ProcProcesses procs;
  std::vector<std::string> names;
  // Until both children have replaced the test's image with their own.
  for (int i = 0; i < 250; ++i) {
    names = procs.executables();
    if (listed(names, "CS2.EXE") && listed(names, "cs2.exe")) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(listed(names, "CS2.EXE"));
  EXPECT_TRUE(listed(names, "cs2.exe"));
  EXPECT_TRUE(listed(names, "linux_tests"));  // the test itself, started by its full path
  EXPECT_EQ(runningGame(procs), "Counter-Strike 2");
}

GVariant* names(std::vector<const char*> list) {
  return g_variant_new_strv(list.data(), static_cast<gssize>(list.size()));
}

TEST(MprisNowPlaying, PlayingTrackReadsAsSpotifysWindowTitle) {
  trayfakes::privateBus bus;
  ASSERT_FALSE(bus.address().empty());
  MprisNowPlaying music(bus.address());
  EXPECT_EQ(music.nowPlaying(), "");  // no player on the bus

  trayfakes::fakeSpotify spotify(bus.address());
  const struct {
    const char* status;
    GVariant* artists;
    const char* title;
    std::string shown;
  } cases[] = {
      {"Playing", names({"Artist"}), "Song", "Artist - Song"},
      {"Playing", names({"Artist", "Other Artist"}), "Song", "Artist, Other Artist - Song"},
      {"Paused", names({"Artist"}), "Song", ""},
      {"Stopped", names({"Artist"}), "Song", ""},
      {"Playing", g_variant_new_string("Artist"), "Song", ""},  // not a list as the service promises
      {"Playing", names({}), "Song", ""},
  };
  for (const auto& c : cases) {
    spotify.play(c.status, c.artists, c.title);
    EXPECT_EQ(music.nowPlaying(), c.shown) << c.status << " " << c.shown;
  }
}

using testworld::xServer;

TEST(XssIdleClock, GrowsWithoutInputAndStartsAgainAtTheNextInput) {
  xServer x;
  ASSERT_FALSE(x.display().empty());
  XssIdleClock clock(x.display());
  std::this_thread::sleep_for(300ms);
  const auto before = clock.idleFor();
  EXPECT_GE(before, 250ms);

  Display* d = XOpenDisplay(x.display().c_str());
  ASSERT_NE(d, nullptr);
  XTestFakeRelativeMotionEvent(d, 5, 5, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  EXPECT_LT(clock.idleFor(), before);

  XssIdleClock none("unix:/nonexistent");
  EXPECT_EQ(none.idleFor(), 0ms);
}

}  // namespace
}  // namespace talvorn
