#pragma once
// The tray icon on Linux desktops: a StatusNotifierItem of our own on the session bus
// (tray_sni_linux.h), its menu over the dbusmenu protocol (tray_menu_linux.h), and GTK's XEmbed status
// icon where only an XEmbed tray exists (tray_xembed_linux.h); this class chooses where the icon is
// and drives them. Lives on the UI thread (GLib's default main context); every event reaches
// `desktopEvents` there.
#include <functional>
#include <memory>
#include <string>

#include "desktop/ports.h"

namespace talvorn {

class LinuxTray final : public TrayIcon {
 public:
  LinuxTray(desktopEvents events, std::function<void(const std::string&)> log);
  ~LinuxTray() override;
  LinuxTray(const LinuxTray&) = delete;
  LinuxTray& operator=(const LinuxTray&) = delete;

  bool shown() override;
  void setTip(const std::string& text) override;
  void setPicture(const std::string& name) override;
  void remove() override;

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

}  // namespace talvorn
