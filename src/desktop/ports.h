#pragma once
// What the desktop integration needs of the platform: the tray icon, notifications, the main window,
// the monitors and the other top-level windows. Each platform implements these at its edge; the
// decisions (what to show, when to hide, what to remember) live in the portable core beside them.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/autostart.h"
#include "base/settings.h"
#include "desktop/tray.h"

namespace talvorn {

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Whether an icon is on a tray host right now: false with no host, or after the host restarted
  // until the icon is back.
  virtual bool shown() = 0;
  virtual void setTip(const std::string& text) = 0;
  // One of "base", "mute", "deaf".
  virtual void setPicture(const std::string& name) = 0;
  virtual void remove() = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Plain text; an edge whose server reads markup escapes it.
  virtual void notify(const std::string& title, const std::string& text) = 0;
};

enum class resizeEdge { top, topLeft, topRight };

// The window's placement as the window manager keeps it: the normal (not maximised) rectangle and
// how the window is shown.
struct windowPlacement {
  enum class shown { normal, maximised, minimised, hidden };
  winPos normal;  // Max is not used here
  shown state = shown::normal;
};

class MainWindow {
 public:
  virtual ~MainWindow() = default;
  // Shown, restored and raised.
  virtual void showAndRaise() = 0;
  virtual void hide() = 0;
  virtual void minimise() = 0;
  virtual void maximise() = 0;
  virtual void restore() = 0;
  virtual bool maximised() = 0;
  virtual bool visible() = 0;
  // Hands the pointer to the window manager: move, or resize from an edge the page draws.
  virtual void beginMove() = 0;
  virtual void beginResize(resizeEdge edge) = 0;
  // The same request as the frame's close button; the close rules decide what it means.
  virtual void requestClose() = 0;
  // Covers the window's monitor, or puts back the frame and rectangle from before.
  virtual void setFullscreen(bool on) = 0;
  // Nothing when the placement cannot be read.
  virtual std::optional<windowPlacement> placement() = 0;
  // Normal rectangle and state (maximised when `p.Max`), applied before the window is shown.
  virtual void place(const winPos& p) = 0;
};

struct screenRect {
  std::int32_t L = 0, T = 0, R = 0, B = 0;
};

class MonitorList {
 public:
  virtual ~MonitorList() = default;
  // The whole rectangle of every connected monitor, in window-placement coordinates.
  virtual std::vector<screenRect> monitors() = 0;
};

using windowId = std::uint64_t;

// One top-level window of the desktop, as always-on-top, capture sources and presence need it.
struct topWindow {
  windowId id = 0;
  std::string title;  // UTF-8
  std::uint64_t process = 0;
  bool visible = false;
  std::string windowClass;
};

class WindowList {
 public:
  virtual ~WindowList() = default;
  // Every top-level window, topmost first.
  virtual std::vector<topWindow> windows() = 0;
  // Fresh facts of one window; nothing once it has closed.
  virtual std::optional<topWindow> find(windowId id) = 0;
  virtual std::optional<windowId> foreground() = 0;
  virtual std::uint64_t ownProcess() = 0;
  // Keeps the window above all others, or releases it.
  virtual void setAbove(windowId id, bool on) = 0;
};

// What the tray and the window report, always on the UI thread.
struct desktopEvents {
  // A left click on the tray icon.
  std::function<void()> activate;
  // The tray menu as it stands at the moment it opens, and the item the user chose.
  std::function<std::vector<menuItem>()> menu;
  std::function<void(menuId)> choose;
  // The window's close request (frame button, window manager, session): true lets the window close
  // and the program end; false means it was handled (hidden or minimised).
  std::function<bool()> close;
  // Whether the page must go on as if seen (it streams), also while its window is out of sight.
  std::function<bool()> keepVisible;
};

// The platform's side of the desktop for one main window, made once the window exists. Lives until
// the window is gone; no event arrives after it is destroyed.
class DesktopPlatform {
 public:
  virtual ~DesktopPlatform() = default;
  virtual TrayIcon& tray() = 0;
  virtual Notifier& notifier() = 0;
  virtual MainWindow& window() = 0;
  virtual MonitorList& monitors() = 0;
  virtual WindowList& windows() = 0;
  // The entry that starts the program with the user's session.
  virtual Autostart& autostart() = 0;
  // The main window's id in `windows()`.
  virtual windowId mainWindow() = 0;
};

}  // namespace talvorn
