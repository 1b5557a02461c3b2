#pragma once
// The tray, notifications and the main window's own behaviour, over the platform's ports. Runs on
// the UI thread: the bridge functions, the tray's clicks and menu, and the window's close request
// come here; nothing in it waits.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/autostart.h"
#include "base/program.h"
#include "desktop/ports.h"
#include "desktop/tray.h"

namespace talvorn {

struct desktopPorts {
  TrayIcon& tray;
  Notifier& notifier;
  MainWindow& window;
  ProgramControl& program;
  Autostart& autostart;
  // One hotkey event to the page, as if the user's hotkey had been pressed.
  std::function<void(const std::string& action, bool down)> fire;
  // A script queued for the page; runs after the current event.
  std::function<void(const std::string& script)> eval;
  std::function<void(const std::string& line)> log;
  // Writes the settings (cfg) to disk.
  std::function<void()> save;
  // The program is ending: a close is never turned into hiding.
  std::function<bool()> quitting;
};

enum class closeOutcome { end, hidden, minimised };

// The page's window commands; anything else is ignored.
enum class winCommand { maximiseOrRestore, minimise, drag, close, resizeTop, resizeTopLeft, resizeTopRight };
std::optional<winCommand> decodeWinCommand(const std::string& text);

class desktopCore {
 public:
  explicit desktopCore(desktopPorts ports);

  // The tray's first tooltip and picture, once the icon exists.
  void trayAdded();
  // tnState: the page's voice state as JSON.
  void setState(const std::string& json);
  // The language changed: the tooltip follows.
  void refreshTip();
  // tnNotify.
  void notify(const std::string& title, const std::string& text);

  // Tray click, "Open", deep links.
  void showMain();
  // The menu as it stands now, and what a choice does (ids outside the menu do nothing).
  std::vector<menuItem> menu();
  void choose(int id);

  // The window's close request. `end` means the caller lets the window close (the tray is gone).
  closeOutcome close();
  // tnWin (queued by the bridge), tnWinMax, tnFullscreen (queued).
  void command(const std::string& text);
  bool maximised();
  void setFullscreen(bool on);
  // Read by the placement watcher on its worker.
  bool fullscreen() const { return fullscreen_; }

 private:
  void restartWith(const std::vector<std::string>& extra);

  desktopPorts p_;
  voiceState voice_;
  std::string picture_ = "-";
  std::atomic<bool> fullscreen_{false};
};

}  // namespace talvorn
