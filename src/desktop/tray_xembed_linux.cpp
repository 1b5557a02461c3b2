/*
 * Detects an XEmbed tray by the owner of the screen's tray selection, and shows the icon there
 * through GTK's status icon, its deprecation warnings silenced. showStatusIcon creates the icon
 * once, wiring its click, menu and size signals, then sets picture, tooltip and visibility. Later
 * look changes act only once the icon exists. Each menu request rebuilds a GTK menu from
 * events_.menu(), tagging each item with its id for the choice.
 */
#include "desktop/tray_xembed_linux.h"

#include <gdk/gdkx.h>

#include <string>

#include "desktop/pictures.h"
#include "desktop/tray_menu_linux.h"

namespace talvorn {

// A missing display or a non-X11 one, such as Wayland, has no XEmbed tray.
bool xembedTray() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d || !GDK_IS_X11_DISPLAY(d)) return false;
  const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(d));
  Display* x = GDK_DISPLAY_XDISPLAY(d);
  // Screen 0 gives _NET_SYSTEM_TRAY_S0.
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

void xembedIcon::statusPicture() {
  int size = gtk_status_icon_get_size(statusIcon_);
  // Before the tray assigns a size, the icon may report none: 24 is used.
  if (size <= 0) size = 24;
  GdkPixbuf* pb = look_.pixbuf(look_.picture, pictureSourceSize(size));
  if (!pb) return;
  // Scaled only when the source width differs from the tray size; a 32-wide source for size 22
  // becomes 22 by 22.
  if (gdk_pixbuf_get_width(pb) == size) return gtk_status_icon_set_from_pixbuf(statusIcon_, pb);
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pb, size, size, GDK_INTERP_BILINEAR);
  gtk_status_icon_set_from_pixbuf(statusIcon_, scaled);
  // The status icon keeps its own reference to the scaled copy.
  g_object_unref(scaled);
}

void xembedIcon::showStatusIcon() {
  if (!statusIcon_) {
    statusIcon_ = gtk_status_icon_new();
    gtk_status_icon_set_name(statusIcon_, "talvorn");
    gtk_status_icon_set_title(statusIcon_, "TALVORN");
    g_signal_connect_swapped(statusIcon_, "activate",
                             G_CALLBACK(+[](xembedIcon* p) { p->events_.activate(); }), this);
    g_signal_connect_swapped(statusIcon_, "popup-menu",
                             G_CALLBACK(+[](xembedIcon* p, guint, guint) { p->popupMenu(); }), this);
    // TRUE tells GTK the picture was already redone for the new size.
    g_signal_connect_swapped(statusIcon_, "size-changed", G_CALLBACK(+[](xembedIcon* p, gint) -> gboolean {
                               p->statusPicture();
                               return TRUE;
                             }),
                             this);
  }
  statusPicture();
  gtk_status_icon_set_tooltip_text(statusIcon_, look_.tip.c_str());
  setStatusIconVisible(true);
}

void xembedIcon::setStatusIconVisible(bool on) {
  gtk_status_icon_set_visible(statusIcon_, on);
}

bool xembedIcon::statusIconShown() const {
  // Visible alone is not enough: an icon no tray has embedded is not seen.
  return statusIcon_ && gtk_status_icon_get_visible(statusIcon_) && gtk_status_icon_is_embedded(statusIcon_);
}

void xembedIcon::tipChanged() {
  if (statusIcon_) gtk_status_icon_set_tooltip_text(statusIcon_, look_.tip.c_str());
}

G_GNUC_END_IGNORE_DEPRECATIONS

void xembedIcon::hide() {
  if (statusIcon_) setStatusIconVisible(false);
}

void xembedIcon::pictureChanged() {
  if (statusIcon_) statusPicture();
}

void xembedIcon::popupMenu() {
  // Only one popup exists at a time; the last one goes before the new one is built.
  if (popup_) gtk_widget_destroy(popup_);
  popup_ = gtk_menu_new();
  for (const menuItem& m : events_.menu()) {
    GtkWidget* w = nullptr;
    if (m.separator) {
      w = gtk_separator_menu_item_new();
    } else if (checkable(m.id)) {
      w = gtk_check_menu_item_new_with_label(m.text.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), m.checked);
    } else {
      w = gtk_menu_item_new_with_label(m.text.c_str());
    }
    gtk_widget_set_sensitive(w, !m.greyed);
    if (!m.separator) {
      // The id rides on the widget, as the activate handler receives only the item and this
      // object.
      g_object_set_data(G_OBJECT(w), "talvorn-menu-id", GINT_TO_POINTER(static_cast<int>(m.id)));
      g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* item, xembedIcon* p) {
                         p->events_.choose(static_cast<menuId>(
                             GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "talvorn-menu-id"))));
                       }),
                       this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(popup_), w);
  }
  gtk_widget_show_all(popup_);
  gtk_menu_popup_at_pointer(GTK_MENU(popup_), nullptr);
}

xembedIcon::~xembedIcon() {
  if (popup_) gtk_widget_destroy(popup_);
  if (statusIcon_) {
    // Handlers are cut before the reference is dropped, so none reaches this object after it is
    // gone.
    g_signal_handlers_disconnect_by_data(statusIcon_, this);
    g_object_unref(statusIcon_);
  }
}

}  // namespace talvorn
