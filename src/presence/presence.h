#pragma once
// Activity presence: the game the user plays, else the track Spotify plays, and whether the user has
// been away from keyboard and mouse, pushed to the page by a background loop through two optional
// page callbacks, window.__tnActivity and window.__tnIdle.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/worker.h"

namespace talvorn {

// What the presence needs of the platform. The loop calls all three from its own worker only.
class ProcessList {
 public:
  virtual ~ProcessList() = default;
  // The executable file name (no folder, letter case as the system gives it) of every running
  // process, in the system's order; empty when the processes cannot be listed.
  virtual std::vector<std::string> executables() = 0;
};

class IdleClock {
 public:
  virtual ~IdleClock() = default;
  // The time since the last keyboard or mouse input anywhere on the user's desktop; 0 when the
  // system cannot tell.
  virtual std::chrono::milliseconds idleFor() = 0;
};

class NowPlaying {
 public:
  virtual ~NowPlaying() = default;
  // The track Spotify plays, as its window title reads ("Artist - Song"); empty when it plays nothing.
  virtual std::string nowPlaying() = 0;
};

struct presencePorts {
  std::unique_ptr<ProcessList> processes;
  std::unique_ptr<IdleClock> idle;
  std::unique_ptr<NowPlaying> music;
};

// The platform's ports (each platform's edge defines it).
presencePorts platformPresencePorts();

// Executable file name in lower case, with extension → the game's display name.
const std::unordered_map<std::string, std::string>& gameNames();

// The display name of the first process in `processes`' order whose executable is in gameNames
// (compared in lower case), or empty.
std::string runningGame(ProcessList& processes);

// The file name in a program's first argument: whatever follows the last "/" or "\", so that a game
// run through a Windows compatibility layer ("C:\Games\cs2.exe") is known by its own name.
std::string executableName(std::string_view firstArg);

// Milliseconds between two readings of a 32-bit tick counter, right across its wrap.
std::chrono::milliseconds ticksBetween(std::uint32_t then, std::uint32_t now);

// Whether an executable is Spotify's ("spotify.exe" in any letter case).
bool isSpotifyExe(std::string_view name);
// A Spotify window title trimmed of surrounding white space when it shows a track (it holds " - " and
// does not begin with "Spotify"); empty otherwise.
std::string spotifyTrackTitle(const std::string& windowTitle);
// A track as Spotify's window title shows it: the artists joined by ", ", " - ", the title; empty
// without an artist or a title. Text that is not UTF-8 is mended, and a long one is cut between
// characters.
std::string spotifyTitleOf(const std::vector<std::string>& artists, const std::string& title);

using scriptFn = std::function<void(const std::string&)>;
using logFn = std::function<void(const std::string&)>;

// The decisions of one pass, kept apart from the thread that runs them so they can be driven step by
// step. The settings are read afresh at every pass.
class presencePass {
 public:
  // `eval` runs a script in the page; `log` writes a line to the start log.
  presencePass(presencePorts ports, scriptFn eval, logFn log);

  // Looks at the game, the music and the idle time and sends what changed, and everything on every
  // sixth pass. A failing port counts as nothing found; nothing it throws leaves this function.
  void run();
  // The wait after a pass ended: `woken` when a wake request ended it rather than the period.
  void waited(bool woken);

  // The game found by the latest pass; empty when none or game detection is off.
  std::string currentGame() const;
  // The next pass sends everything, changed or not; from any thread.
  void sendAll() { sendAll_ = true; }

 private:
  template <class T, class F>
  T guarded(const char* what, T fallback, F f);
  void logOnce(const std::string& line);

  presencePorts ports_;
  scriptFn eval_;
  logFn log_;

  mutable std::mutex activityMu_;
  std::string curGame_;  // under activityMu_

  // The loop's own state between passes.
  std::string lastActivity_;
  bool lastIdle_ = false;
  std::uint64_t passes_ = 0;
  std::set<std::string> logged_;
  std::atomic<bool> sendAll_{false};
};

// The loop on its own thread: a pass, then a wait of one period that a wake request or stop ends
// early. Stopped and joined by the destructor.
class presenceLoop {
 public:
  static constexpr std::chrono::milliseconds period{10000};
  static constexpr int wakeRoom = 4;

  presenceLoop(presencePorts ports, scriptFn eval, logFn log, std::chrono::milliseconds every = period);
  ~presenceLoop();
  presenceLoop(const presenceLoop&) = delete;
  presenceLoop& operator=(const presenceLoop&) = delete;

  // Runs the first pass at once, then one per period. Once only.
  void start();
  // Asks for a pass now without waiting; false before the start, and when the queue already holds
  // wakeRoom requests and this one is dropped.
  bool wake();
  // A pass now that sends everything, changed or not: for a page that has just loaded.
  void resend();
  // Ends the wait and joins; a pass that is running finishes first. Idempotent.
  void stop();

  std::string currentGame() const { return pass_.currentGame(); }

 private:
  presencePass pass_;
  const std::chrono::milliseconds every_;
  std::mutex mu_;
  bool stopped_ = false;           // under mu_
  std::unique_ptr<ticker> ticks_;  // under mu_
};

}  // namespace talvorn
