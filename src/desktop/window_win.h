#pragma once
// The main window's commands, its placement, the monitors and the desktop's top-level windows, over
// Win32. The queries (placement, visibility, monitors, windows) send no message to the window and
// may run on any thread; the commands run on the UI thread.
#include <windows.h>

#include <atomic>
#include <vector>

#include "desktop/ports.h"

namespace talvorn {

class WinMainWindow final : public MainWindow {
 public:
  explicit WinMainWindow(HWND window) : window_(window) {}

  void showAndRaise() override;
  void hide() override;
  void minimise() override;
  void maximise() override;
  void restore() override;
  bool maximised() override;
  bool visible() override;
  void beginMove() override;
  void beginResize(resizeEdge edge) override;
  void requestClose() override;
  void setFullscreen(bool on) override;
  std::optional<windowPlacement> placement() override;
  void place(const winPos& p) override;

  // Read by the window procedure: in full screen the frame is left as it is.
  bool fullscreen() const { return fullscreen_; }

 private:
  HWND window_;
  std::atomic<bool> fullscreen_{false};
  LONG_PTR savedStyle_ = 0;
  RECT savedRect_{};
};

// The monitors' rectangles moved from screen coordinates into the ones Get/SetWindowPlacement use
// for a top-level window: those of the workspace, whose origin is the top-left corner of the primary
// monitor's work area (beside a taskbar on the left or at the top, not the screen's corner).
std::vector<screenRect> placementMonitors(std::vector<screenRect> screen, const screenRect& primaryWork);

class WinMonitors final : public MonitorList {
 public:
  std::vector<screenRect> monitors() override;
};

class WinWindows final : public WindowList {
 public:
  std::vector<topWindow> windows() override;
  std::optional<topWindow> find(windowId id) override;
  std::optional<windowId> foreground() override;
  std::uint64_t ownProcess() override;
  void setAbove(windowId id, bool on) override;
};

inline windowId idOf(HWND w) {
  return static_cast<windowId>(reinterpret_cast<std::uintptr_t>(w));
}
inline HWND windowOf(windowId id) {
  return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(id));
}

}  // namespace talvorn
