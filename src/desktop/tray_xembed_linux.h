#pragma once
// The tray icon where only an XEmbed system tray exists (older panels, stalonetray, trayer): GTK's
// status icon with the same clicks, and a GTK menu of the same items. Lives on the UI thread.
#include <gtk/gtk.h>

#include "desktop/ports.h"
#include "desktop/tray_look_linux.h"

namespace talvorn {

// Whether an XEmbed system tray manages this X screen: the owner of its tray selection.
bool xembedTray();

class xembedIcon {
 public:
  // Shows `look`; clicks and the menu go to `events`. Both outlive the icon.
  xembedIcon(trayLook& look, const desktopEvents& events) : look_(look), events_(events) {}
  ~xembedIcon();
  xembedIcon(const xembedIcon&) = delete;
  xembedIcon& operator=(const xembedIcon&) = delete;

  // Shows the icon as the look stands, made on first use.
  void showStatusIcon();
  // Hides the icon, when there is one.
  void hide();
  // Visible and embedded in a tray.
  bool statusIconShown() const;
  // The look changed: the icon, when there is one, follows.
  void tipChanged();
  void pictureChanged();

 private:
  void statusPicture();
  void setStatusIconVisible(bool on);
  void popupMenu();

  trayLook& look_;
  const desktopEvents& events_;
  GtkStatusIcon* statusIcon_ = nullptr;
  GtkWidget* popup_ = nullptr;
};

}  // namespace talvorn
