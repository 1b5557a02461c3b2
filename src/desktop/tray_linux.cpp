#include "desktop/tray_linux.h"

#include <gio/gio.h>

#include <utility>

#include "desktop/pictures.h"
#include "desktop/tray_look_linux.h"
#include "desktop/tray_menu_linux.h"
#include "desktop/tray_sni_linux.h"
#include "desktop/tray_xembed_linux.h"

namespace talvorn {
namespace {

std::string validUTF8(const std::string& s) {
  gchar* v = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out = v;
  g_free(v);
  return out;
}

GdkPixbuf* decodePNG(std::string_view png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pb = nullptr;
  const bool ok =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  if (gdk_pixbuf_loader_close(loader, nullptr) && ok) pb = gdk_pixbuf_loader_get_pixbuf(loader);
  if (pb) g_object_ref(pb);
  g_object_unref(loader);
  return pb;
}

}  // namespace

GdkPixbuf* trayLook::pixbuf(const std::string& name, int size) {
  auto key = std::make_pair(name, size);
  auto it = pixbufs_.find(key);
  if (it == pixbufs_.end()) it = pixbufs_.emplace(key, decodePNG(trayPicture(name, size))).first;
  return it->second;
}

trayLook::~trayLook() {
  for (auto& [key, pb] : pixbufs_)
    if (pb) g_object_unref(pb);
}

// The three protocols, and the choice of where the icon is. Destroyed in reverse order: the item
// leaves the bus before its menu, and the pictures go last.
struct LinuxTray::impl {
  impl(desktopEvents e, std::function<void(const std::string&)> l)
      : events(std::move(e)),
        log(std::move(l)),
        xembed(look, events),
        menu(events),
        item(look, events, log, [this] { update(); }) {}

  desktopEvents events;
  std::function<void(const std::string&)> log;
  bool removed = false;
  bool noTrayLogged = false;
  trayLook look;
  xembedIcon xembed;
  dbusMenu menu;
  statusNotifierItem item;

  // Where the icon is now: on a StatusNotifierItem host, else on an XEmbed tray, else nowhere.
  void update() {
    if (removed) return;
    if (item.shown()) return xembed.hide();
    if (xembedTray()) return xembed.showStatusIcon();
    if (!noTrayLogged) {
      noTrayLogged = true;
      log("no tray");
    }
  }

  void start() {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
      log(std::string("tray: no session bus: ") + (err ? err->message : "?"));
      g_clear_error(&err);
      return update();
    }
    // A session bus that goes away takes the tray with it, not the call in progress: the shared
    // connection would otherwise end the program.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    // The menu is on the bus before the item that names it.
    menu.start(bus);
    item.start(bus);
    g_object_unref(bus);
  }

  // Off the bus for good: no name, no objects, no calls from the desktop any more.
  void leaveBus() {
    item.leaveBus();
    menu.leaveBus();
  }

  ~impl() { removed = true; }
};

LinuxTray::LinuxTray(desktopEvents events, std::function<void(const std::string&)> log)
    : p_(std::make_unique<impl>(std::move(events), std::move(log))) {
  p_->start();
}

LinuxTray::~LinuxTray() = default;

bool LinuxTray::shown() {
  if (p_->removed) return false;
  return p_->item.shown() || p_->xembed.statusIconShown();
}

void LinuxTray::setTip(const std::string& text) {
  if (p_->removed) return;
  p_->look.tip = validUTF8(text);
  p_->item.tipChanged();
  p_->xembed.tipChanged();
  // The tooltip follows the voice state and the language, and so does the menu.
  if (p_->menu.menuBuilt()) p_->menu.refreshMenu();
}

void LinuxTray::setPicture(const std::string& name) {
  if (p_->removed || trayPicture(name, traySizes.front()).empty()) return;
  p_->look.picture = name;
  p_->item.pictureChanged();
  p_->xembed.pictureChanged();
}

void LinuxTray::remove() {
  if (p_->removed) return;
  // Dropping the name takes the item off the watcher.
  p_->leaveBus();
  p_->xembed.hide();
  p_->removed = true;
}

}  // namespace talvorn
