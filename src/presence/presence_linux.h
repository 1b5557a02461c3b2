#pragma once
// The presence's ports on Linux: processes from /proc, the idle time from the X server's screen-saver
// extension, the track from Spotify's media-player service on the session bus.
#include <string>
#include <vector>

#include "presence/presence.h"

struct _XDisplay;
struct _GDBusConnection;

namespace talvorn {

class ProcProcesses final : public ProcessList {
 public:
  // Each process by the file name of its first argument, not by its kernel name (cut at 15
  // characters, and the loader's own name for a program run through a compatibility layer).
  std::vector<std::string> executables() override;
};

class XssIdleClock final : public IdleClock {
 public:
  // `display` empty: the desktop's ($DISPLAY).
  explicit XssIdleClock(std::string display = "") : name_(std::move(display)) {}
  ~XssIdleClock() override;
  XssIdleClock(const XssIdleClock&) = delete;
  XssIdleClock& operator=(const XssIdleClock&) = delete;
  // Opens a connection of its own at the first call, from the thread that asks.
  std::chrono::milliseconds idleFor() override;

 private:
  std::string name_;
  bool tried_ = false;
  _XDisplay* display_ = nullptr;
};

class MprisNowPlaying final : public NowPlaying {
 public:
  // `busAddress` empty: the session bus.
  explicit MprisNowPlaying(std::string busAddress = "");
  ~MprisNowPlaying() override;
  MprisNowPlaying(const MprisNowPlaying&) = delete;
  MprisNowPlaying& operator=(const MprisNowPlaying&) = delete;
  std::string nowPlaying() override;

 private:
  _GDBusConnection* connection();

  std::string address_;
  _GDBusConnection* bus_ = nullptr;
};

}  // namespace talvorn
