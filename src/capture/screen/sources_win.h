#pragma once
// The windows and screens on offer for capture, their pictures and the JPEG encoder, over Win32, GDI
// and WIC. Meant for a worker thread: a window that does not answer is skipped, never waited for.
#include <windows.h>

#include <functional>

#include "capture/screen/ports.h"

namespace talvorn {

class WinCaptureSources final : public CaptureSources {
 public:
  // `ownWindow` gives the program's main window, which is never offered; it is asked at each listing
  // because the window may come later than this object.
  explicit WinCaptureSources(std::function<HWND()> ownWindow) : ownWindow_(std::move(ownWindow)) {}

  std::vector<captureWindow> windows() override;
  std::vector<captureScreen> screens() override;
  std::optional<rgbPicture> pictureOfWindow(const captureWindow& w, int width, int height) override;
  std::optional<rgbPicture> pictureOfScreen(const captureScreen& s, int width, int height) override;
  std::string jpeg(const rgbPicture& p, int quality) override;

 private:
  std::function<HWND()> ownWindow_;
};

}  // namespace talvorn
