#pragma once
// The windows and screens of an X11 desktop, on a connection of their own, used by one thread at a time.
#include <X11/Xlib.h>

#include <mutex>

#include "capture/screen/ports.h"

namespace talvorn {

class X11CaptureSources final : public CaptureSources {
 public:
  // `display`: the X display name (nullptr: $DISPLAY). The program's own windows are those of `ownPid`.
  X11CaptureSources(const char* display, std::uint64_t ownPid);
  ~X11CaptureSources() override;

  std::vector<captureWindow> windows() override;
  std::vector<captureScreen> screens() override;
  std::optional<rgbPicture> pictureOfWindow(const captureWindow& w, int width, int height) override;
  std::optional<rgbPicture> pictureOfScreen(const captureScreen& s, int width, int height) override;
  std::string jpeg(const rgbPicture& p, int quality) override;

 private:
  std::optional<rgbPicture> picture(Window w, int x, int y, int srcW, int srcH, int width, int height);

  std::mutex mu_;
  Display* d_;
  const std::uint64_t ownPid_;
};

}  // namespace talvorn
