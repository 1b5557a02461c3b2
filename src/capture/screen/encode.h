#pragma once
// Screen and window capture as a live H.264 stream: the capture tool runs as a hidden child process
// whose standard output is the stream the "/gc" route serves.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/loopback/streams.h"
#include "capture/screen/ports.h"
#include "capture/screen/tool.h"

namespace talvorn {

// Limits on the picture the page may ask for: beyond them a size or rate is clamped.
inline constexpr int maxCaptureFPS = 240;
inline constexpr int maxCaptureSide = 16384;

// The page's request.
struct gcReq {
  std::string window;  // a window id in decimal; empty: a screen
  int screen = 0;
  int w = 0, h = 0;  // the wanted picture size; 0: no scaling
  int fps = 30;
};
// Nothing for a text that is not a JSON object or has a field of the wrong type ("window" a text;
// "screen", "w", "h", "fps" whole numbers; null or absent stands for the default): a request that
// cannot be read asks for no capture, least of all of the whole screen.
std::optional<gcReq> decodeCaptureRequest(const std::string& text);
// Whether the request names a window or a screen that `sources` offers now.
bool captureSourceExists(const gcReq& r, CaptureSources& sources);

// kbit/s: 30000 above 1920 × 1080 pixels, else 12000.
std::int64_t captureBitrate(const gcReq& r);
// The encoder's part of the command line; an unknown name gets the software encoder's.
std::vector<std::string> encArgs(const std::string& encoder, std::int64_t kbps, int fps);

// Whole command lines of one attempt, after the tool's path. `window` must be decimal digits.
// On Windows the graphics card captures the window or monitor (index into the system's monitors).
std::vector<std::string> gfxcaptureCommand(const gcReq& r, const std::string& encoder);
// On X11: `display` is the X display name; a window by its id, a screen by its rectangle.
std::vector<std::string> x11grabCommand(const gcReq& r, const std::string& encoder,
                                        const std::string& display, const captureScreen& screen);

// What a platform gives capture: its sources, how it starts the tool, its encoders in the order they
// are tried, the command line of one attempt, and where the tool comes from.
struct capturePorts {
  std::unique_ptr<CaptureSources> sources;
  startProcessFn start;
  std::vector<std::string> encoders;
  std::function<result<std::vector<std::string>>(const gcReq&, const std::string& encoder, CaptureSources&)>
      command;
  toolPlace tool;
};

struct captureDeps {
  captureServer& server;
  toolSupply& tool;
  CaptureSources& sources;  // what a request may name
  startProcessFn start;
  std::vector<std::string> encoders;  // tried in this order
  // The command line of one attempt; a failure is answered as an error and starts nothing.
  std::function<result<std::vector<std::string>>(const gcReq&, const std::string& encoder)> command;
  std::function<std::string()> lang;
  std::chrono::milliseconds firstOutputWait{8000};
};

// One capture at a time. gcStart waits for encoders, so it runs on a worker, never the UI thread;
// starts must not overlap (one worker runs them in turn).
class screenCapture {
 public:
  explicit screenCapture(captureDeps deps);
  // Ends the capture and waits for every process it started.
  ~screenCapture();
  screenCapture(const screenCapture&) = delete;
  screenCapture& operator=(const screenCapture&) = delete;

  // The JSON answer: {"download","total"}, {"err"} or {"enc","url"}.
  std::string gcStart(const std::string& request);
  void gcStop();
  // Ends a start under way at once (its attempt fails) and every later one: the owner is going.
  void cancel();

  struct run;

 private:
  struct outcome {
    enum { streaming, silent, notStarted } how;
    std::string text;  // the answer; the error output's tail; the system's error
  };
  outcome attempt(const std::vector<std::string>& args, const std::string& encoder);
  void reapFinished();

  captureDeps d_;
  std::mutex waitMu_;
  std::condition_variable waitCv_;
  bool cancelled_ = false;
  std::mutex runsMu_;
  std::list<std::shared_ptr<run>> runs_;  // processes still to be waited for
};

}  // namespace talvorn
