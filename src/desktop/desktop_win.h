#pragma once
// The desktop on Windows for the main window: its tray icon, its own window procedure in front of the
// host's (close to tray, the captionless frame, the tray's messages, the session's end), its dark
// frame, the monitors, the other windows and the autostart entry.
#include <windows.h>

#include <functional>
#include <memory>
#include <optional>

#include "desktop/ports.h"
#include "desktop/tray_win.h"
#include "desktop/window_win.h"

namespace talvorn {

class WinDesktop final : public DesktopPlatform {
 public:
  // Gives `window` the dark frame and this procedure, then adds the tray icon with the picture of
  // resource 1 of `module`. On the UI thread.
  WinDesktop(HWND window, HINSTANCE module, desktopEvents events, trayShell shell = {});
  // Puts the host's procedure back and removes the icon: no event arrives after this.
  ~WinDesktop() override;

  TrayIcon& tray() override { return *tray_; }
  Notifier& notifier() override { return *tray_; }
  MainWindow& window() override { return main_; }
  MonitorList& monitors() override { return monitors_; }
  WindowList& windows() override { return windows_; }
  Autostart& autostart() override { return *autostart_; }
  windowId mainWindow() override { return idOf(window_); }

  // Where a WM_COPYDATA from another instance goes: true when it was taken (the sender gets 1);
  // otherwise, and while unset, the host's procedure answers it.
  std::function<bool(const COPYDATASTRUCT&)> onCopyData;

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wp, LPARAM lp);
  LRESULT handle(UINT message, WPARAM wp, LPARAM lp);
  LRESULT withoutCaption(WPARAM wp, LPARAM lp);

  HWND window_;
  desktopEvents events_;
  WinMainWindow main_;
  WinMonitors monitors_;
  WinWindows windows_;
  std::unique_ptr<Autostart> autostart_;
  std::optional<WinTray> tray_;
  WNDPROC previous_ = nullptr;
  // Sent to every top-level window when the taskbar is (re)created.
  const UINT taskbarCreated_;
};

}  // namespace talvorn
