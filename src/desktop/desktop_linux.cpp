/*
 * Builds the Linux desktop platform by owning one object per port and handing out references to
 * them. Members are built in declaration order, and the X window list needs the GTK window's X id
 * and its keep-above switch, so window_ must stay declared before windows_.
 */
#include "desktop/desktop_linux.h"

#include "base/startlog.h"
#include "desktop/notify_linux.h"
#include "desktop/tray_linux.h"
#include "desktop/window_gtk.h"
#include "desktop/windows_x11.h"

namespace talvorn {
namespace {

class LinuxDesktop final : public DesktopPlatform {
 public:
  LinuxDesktop(WebView& host, desktopEvents events)
      : window_(host, events.close, events.keepVisible),
        windows_(window_.xid(), [this](bool on) { window_.keepAbove(on); }),
        tray_(events, startLog),
        notifier_(startLog),
        autostart_(platformAutostart()) {}

  TrayIcon& tray() override { return tray_; }
  Notifier& notifier() override { return notifier_; }
  MainWindow& window() override { return window_; }
  MonitorList& monitors() override { return monitors_; }
  WindowList& windows() override { return windows_; }
  Autostart& autostart() override { return *autostart_; }
  windowId mainWindow() override { return window_.xid(); }

 private:
  GtkMainWindow window_;
  GdkMonitorList monitors_;
  X11WindowList windows_;
  LinuxTray tray_;
  LinuxNotifier notifier_;
  std::unique_ptr<Autostart> autostart_;
};

}  // namespace

std::unique_ptr<DesktopPlatform> linuxDesktop(WebView& host, desktopEvents events) {
  return std::make_unique<LinuxDesktop>(host, std::move(events));
}

}  // namespace talvorn
