#pragma once
// The tray, notifications and the main window's own behaviour, over the platform's ports. Runs on
// the UI thread: the bridge functions, the tray's clicks and menu, and the window's close request
// come here; nothing in it waits.
#include <atomic>
#include <chrono>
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
  std::function<std::chrono::steady_clock::time_point()> now;
  // Runs `step` on the UI thread once `delay` has passed; a later call replaces a step still waiting.
  std::function<void(std::chrono::milliseconds delay, std::function<void()> step)> later;
};

// Notifications reach the desktop paced: `burst` at once, then one per `gap`. One that must wait
// takes the place of the one waiting before it, so a page that notifies in a loop costs one waiting
// notification and one on the screen per gap, and the user sees the newest.
class notificationPacer {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr int burst = 3;
  static constexpr clock::duration gap = std::chrono::seconds(4);
  struct note {
    std::string title, text;
  };

  // `n` when it may go out now; otherwise it waits and the answer is nothing.
  std::optional<note> submit(note n, clock::time_point now);
  // The waiting notification, once its turn has come.
  std::optional<note> take(clock::time_point now);
  // When the waiting notification gets its turn; nothing while none waits.
  std::optional<clock::time_point> due() const;

 private:
  bool turn(clock::time_point now);

  int turns_ = burst;
  std::optional<clock::time_point> refilled_;
  std::optional<note> waiting_;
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
  // tnNotify, paced (notificationPacer).
  void notify(const std::string& title, const std::string& text);

  // Tray click, "Open", deep links (with the launch's start-up notification id, when known).
  void showMain(const std::string& startupId = {});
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
  // Asks for a turn of the loop when the waiting notification may go out, unless one is asked for.
  void wakeForNotification(notificationPacer::clock::time_point now);

  desktopPorts p_;
  notificationPacer pacer_;
  bool wakeAsked_ = false;
  voiceState voice_;
  std::string picture_ = "-";
  std::atomic<bool> fullscreen_{false};
};

}  // namespace talvorn
