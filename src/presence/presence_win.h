#pragma once
// The presence's ports on Windows: a process snapshot, the system's last-input time, and the track
// from the titles of Spotify's windows.
#include <string>
#include <vector>

#include "presence/presence.h"

namespace talvorn {

class ToolhelpProcesses final : public ProcessList {
 public:
  std::vector<std::string> executables() override;
};

class LastInputClock final : public IdleClock {
 public:
  std::chrono::milliseconds idleFor() override;
};

class SpotifyWindows final : public NowPlaying {
 public:
  // The first top-level window, in the system's order and shown or not, of a process named
  // "spotify.exe" whose title shows a track; a window of any other program is never read.
  std::string nowPlaying() override;
};

}  // namespace talvorn
