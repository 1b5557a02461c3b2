#pragma once
// What capture needs from the system: the windows and screens to offer with their pictures, and the
// capture tool as a child process.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace talvorn {

// A picture as rows of red, green and blue bytes, top to bottom, without padding.
struct rgbPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};

// A top-level window worth offering for capture.
struct captureWindow {
  std::uint64_t id = 0;  // the window handle (Windows) or the X window id
  std::string title;     // UTF-8
  std::string exe;       // the file name of the owning program's image; empty when unknown
  bool minimized = false;
  int width = 0;  // the window's size, frame included
  int height = 0;
};

// A monitor's rectangle in screen pixels.
struct captureScreen {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

class CaptureSources {
 public:
  virtual ~CaptureSources() = default;
  // The windows worth offering, top of the stacking order first; the program's own window, windows
  // without a title, owned, tool and hidden windows are left out.
  virtual std::vector<captureWindow> windows() = 0;
  // The monitors in the system's enumeration order.
  virtual std::vector<captureScreen> screens() = 0;
  // The window's or the screen area's content scaled to `width` × `height`; nothing when it cannot be
  // read (the window vanished, cannot paint itself, the read failed).
  virtual std::optional<rgbPicture> pictureOfWindow(const captureWindow& w, int width, int height) = 0;
  virtual std::optional<rgbPicture> pictureOfScreen(const captureScreen& s, int width, int height) = 0;
  // The picture as a baseline JPEG of `quality` (1..100); empty when encoding fails.
  virtual std::string jpeg(const rgbPicture& p, int quality) = 0;
};

// A started child process whose standard output and error are pipes to us. Reads of the two streams
// may run on two threads at once, and kill() may come from a third.
class childProcess {
 public:
  virtual ~childProcess() = default;
  // Up to n bytes of standard output (or error); 0 at the end of the stream or on an error.
  virtual std::size_t readOut(char* buf, std::size_t n) = 0;
  virtual std::size_t readErr(char* buf, std::size_t n) = 0;
  // Ends the process at once; harmless once it has ended or was waited for.
  virtual void kill() = 0;
  // Waits for the end of the process and releases it; later calls return at once.
  virtual void wait() = 0;
};

// Starts `exe` with `args` (no shell), hidden, standard input from the null device, no other handle
// or descriptor inherited, and ended with the program at the latest.
using startProcessFn = std::function<result<std::unique_ptr<childProcess>>(
    const std::string& exe, const std::vector<std::string>& args)>;

}  // namespace talvorn
