#include "desktop/tray_linux.h"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "desktop/pictures.h"

namespace talvorn {
namespace {

constexpr const char* itemPath = "/StatusNotifierItem";
constexpr const char* itemIface = "org.kde.StatusNotifierItem";
constexpr const char* menuPath = "/MenuBar";
constexpr const char* menuIface = "com.canonical.dbusmenu";
constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* watcherPath = "/StatusNotifierWatcher";

// GDBus checks every call's argument types against these before a handler sees it.
constexpr const char* introspection = R"(<node>
<interface name='org.kde.StatusNotifierItem'>
  <property name='Category' type='s' access='read'/>
  <property name='Id' type='s' access='read'/>
  <property name='Title' type='s' access='read'/>
  <property name='Status' type='s' access='read'/>
  <property name='IconName' type='s' access='read'/>
  <property name='IconPixmap' type='a(iiay)' access='read'/>
  <property name='ToolTip' type='(sa(iiay)ss)' access='read'/>
  <property name='ItemIsMenu' type='b' access='read'/>
  <property name='Menu' type='o' access='read'/>
  <method name='ContextMenu'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>
  <method name='Activate'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>
  <method name='SecondaryActivate'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>
  <method name='Scroll'><arg type='i' direction='in'/><arg type='s' direction='in'/></method>
  <signal name='NewIcon'/>
  <signal name='NewToolTip'/>
</interface>
<interface name='com.canonical.dbusmenu'>
  <property name='Version' type='u' access='read'/>
  <property name='TextDirection' type='s' access='read'/>
  <property name='Status' type='s' access='read'/>
  <property name='IconThemePath' type='as' access='read'/>
  <method name='GetLayout'>
    <arg type='i' direction='in'/><arg type='i' direction='in'/><arg type='as' direction='in'/>
    <arg type='u' direction='out'/><arg type='(ia{sv}av)' direction='out'/>
  </method>
  <method name='GetGroupProperties'>
    <arg type='ai' direction='in'/><arg type='as' direction='in'/><arg type='a(ia{sv})' direction='out'/>
  </method>
  <method name='GetProperty'>
    <arg type='i' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='out'/>
  </method>
  <method name='Event'>
    <arg type='i' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='in'/>
    <arg type='u' direction='in'/>
  </method>
  <method name='EventGroup'><arg type='a(isvu)' direction='in'/><arg type='ai' direction='out'/></method>
  <method name='AboutToShow'><arg type='i' direction='in'/><arg type='b' direction='out'/></method>
  <method name='AboutToShowGroup'>
    <arg type='ai' direction='in'/><arg type='ai' direction='out'/><arg type='ai' direction='out'/>
  </method>
  <signal name='ItemsPropertiesUpdated'><arg type='a(ia{sv})'/><arg type='a(ias)'/></signal>
  <signal name='LayoutUpdated'><arg type='u'/><arg type='i'/></signal>
</interface>
</node>)";

// Separators have no id of their own in the menu's data; they get one above every item's.
constexpr int separatorIds = 1000;

bool checkable(menuId id) {
  switch (id) {
    case menuId::mute:
    case menuId::deafen:
    case menuId::autostart:
    case menuId::closeToTray:
    case menuId::liteMode:
    case menuId::safeMode:
    case menuId::netDirect:
    case menuId::netSystem:
      return true;
    default:
      return false;
  }
}

bool sameMenu(const std::vector<menuItem>& a, const std::vector<menuItem>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const menuItem& x, const menuItem& y) {
    return x.separator == y.separator && x.id == y.id && x.text == y.text && x.checked == y.checked &&
           x.greyed == y.greyed;
  });
}

// dbusmenu reads "_" as the mark of an access key; ours are literal.
std::string menuLabel(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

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

// One picture as the item's pixmap entry: width, height, ARGB32 in network byte order.
GVariant* argbPixmap(GdkPixbuf* pb) {
  const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb), channels = gdk_pixbuf_get_n_channels(pb);
  const bool alpha = gdk_pixbuf_get_has_alpha(pb);
  const guint8* px = gdk_pixbuf_read_pixels(pb);
  std::vector<guint8> argb(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  size_t o = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const guint8* p = px + y * stride + x * channels;
      argb[o++] = alpha ? p[3] : 255;
      argb[o++] = p[0];
      argb[o++] = p[1];
      argb[o++] = p[2];
    }
  return g_variant_new("(ii@ay)", w, h,
                       g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
}

GVariant* noPixmaps() {
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// Whether an XEmbed system tray manages this X screen: the owner of its tray selection.
bool xembedTray() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d || !GDK_IS_X11_DISPLAY(d)) return false;
  const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(d));
  Display* x = GDK_DISPLAY_XDISPLAY(d);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
}

}  // namespace

struct LinuxTray::impl {
  desktopEvents events;
  std::function<void(const std::string&)> log;

  GDBusConnection* bus = nullptr;
  GCancellable* cancel = g_cancellable_new();
  GDBusNodeInfo* info = nullptr;
  guint objects[2] = {}, owner = 0, watch = 0, hostSignals[2] = {};
  std::string busName;
  // Bumped whenever the watcher comes or goes: answers from before then are stale.
  unsigned generation = 0;
  bool removed = false, nameOwned = false, watcherUp = false, registered = false, hostUp = false;
  bool noTrayLogged = false;

  std::string tip = "TALVORN", picture = "base";
  std::map<std::pair<std::string, int>, GdkPixbuf*> pixbufs;  // decoded once, never changed
  std::map<std::string, GVariant*> pixmaps;                   // every size of a picture, for the item

  std::vector<menuItem> menu;
  bool menuBuilt = false;
  guint32 revision = 0;

  GtkStatusIcon* statusIcon = nullptr;
  GtkWidget* popup = nullptr;

  // ---- pictures ----

  GdkPixbuf* pixbuf(const std::string& name, int size) {
    auto key = std::make_pair(name, size);
    auto it = pixbufs.find(key);
    if (it == pixbufs.end()) it = pixbufs.emplace(key, decodePNG(trayPicture(name, size))).first;
    return it->second;
  }

  GVariant* pixmap(const std::string& name) {
    auto it = pixmaps.find(name);
    if (it != pixmaps.end()) return it->second;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    for (int size : traySizes)
      if (GdkPixbuf* pb = pixbuf(name, size)) g_variant_builder_add_value(&b, argbPixmap(pb));
    return pixmaps.emplace(name, g_variant_ref_sink(g_variant_builder_end(&b))).first->second;
  }

  // ---- the item on the bus ----

  void emit(const char* path, const char* iface, const char* signal, GVariant* args) {
    if (bus && !removed) g_dbus_connection_emit_signal(bus, nullptr, path, iface, signal, args, nullptr);
  }

  GVariant* itemProperty(const std::string& name) {
    if (name == "Category") return g_variant_new_string("Communications");
    if (name == "Id") return g_variant_new_string("talvorn");
    if (name == "Title") return g_variant_new_string("TALVORN");
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "IconName") return g_variant_new_string("");
    if (name == "IconPixmap") return g_variant_ref(pixmap(picture));
    if (name == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", noPixmaps(), tip.c_str(), "");
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(menuPath);
    return nullptr;
  }

  static GVariant* menuProperty(const std::string& name) {
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }

  void itemCall(const std::string& method, GDBusMethodInvocation* inv) {
    g_dbus_method_invocation_return_value(inv, nullptr);
    // A left click must bring the window back; the middle click does the same. The host shows the
    // menu itself from our Menu property.
    if (method == "Activate" || method == "SecondaryActivate") events.activate();
  }

  struct pendingCall {
    impl* p;
    unsigned generation;
  };

  template <void (impl::*done)(GVariant*, GError*)>
  void callWatcher(const char* iface, const char* method, GVariant* args) {
    g_dbus_connection_call(
        bus, watcherName, watcherPath, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, cancel,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<pendingCall> c(static_cast<pendingCall*>(data));
          GError* err = nullptr;
          GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
          // Cancelled: the tray is gone, and `c->p` with it.
          if (!g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED) && c->generation == c->p->generation &&
              !c->p->removed)
            (c->p->*done)(r, err);
          if (r) g_variant_unref(r);
          g_clear_error(&err);
        },
        new pendingCall{this, generation});
  }

  void registerItem() {
    if (!nameOwned || !watcherUp || removed) return;
    callWatcher<&impl::registeredDone>(watcherName, "RegisterStatusNotifierItem",
                                       g_variant_new("(s)", busName.c_str()));
  }

  void registeredDone(GVariant*, GError* err) {
    if (err) {
      log(std::string("tray: the status notifier watcher refused the icon: ") + err->message);
      registered = false;
      return update();
    }
    registered = true;
    askHost();
  }

  void askHost() {
    callWatcher<&impl::hostDone>("org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", watcherName, "IsStatusNotifierHostRegistered"));
  }

  void hostDone(GVariant* r, GError*) {
    GVariant* v = nullptr;
    if (r) g_variant_get(r, "(v)", &v);
    hostUp = v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
    if (v) g_variant_unref(v);
    update();
  }

  void watcherAppeared() {
    ++generation;
    watcherUp = true;
    registered = hostUp = false;
    registerItem();
  }

  void watcherVanished() {
    ++generation;
    watcherUp = registered = hostUp = false;
    update();
  }

  void hostSignal(const std::string& member) {
    if (member == "StatusNotifierHostRegistered") {
      hostUp = true;
      update();
    } else if (registered) {
      askHost();  // another host may still be there
    }
  }

  // Where the icon is now: on a StatusNotifierItem host, else on an XEmbed tray, else nowhere.
  void update() {
    if (removed) return;
    if (registered && hostUp) {
      if (statusIcon) setStatusIconVisible(false);
      return;
    }
    if (xembedTray()) return showStatusIcon();
    if (!noTrayLogged) {
      noTrayLogged = true;
      log("no tray");
    }
  }

  // ---- the menu over dbusmenu ----

  // Reads the menu as it stands; a change is announced with a new revision. True when it changed.
  bool refreshMenu() {
    auto fresh = events.menu();
    if (menuBuilt && sameMenu(fresh, menu)) return false;
    menu = std::move(fresh);
    menuBuilt = true;
    ++revision;
    emit(menuPath, menuIface, "LayoutUpdated", g_variant_new("(ui)", revision, 0));
    return true;
  }

  int idOf(size_t index) const {
    return menu[index].separator ? separatorIds + static_cast<int>(index) : static_cast<int>(menu[index].id);
  }
  // The index of the item with dbusmenu id `id`; -1 for none, menu.size() for the root.
  long find(int id) {
    if (!menuBuilt) refreshMenu();
    if (id == 0) return static_cast<long>(menu.size());
    for (size_t i = 0; i < menu.size(); ++i)
      if (idOf(i) == id) return static_cast<long>(i);
    return -1;
  }

  // The properties of the item at `index` (the root at menu.size()), only those in `names` when
  // that is not empty.
  GVariant* properties(size_t index, const std::vector<std::string>& names) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    auto add = [&](const char* key, GVariant* v) {
      if (names.empty() || std::find(names.begin(), names.end(), key) != names.end())
        g_variant_builder_add(&b, "{sv}", key, v);
      else
        g_variant_unref(g_variant_ref_sink(v));
    };
    if (index == menu.size()) {
      add("children-display", g_variant_new_string("submenu"));
    } else if (const menuItem& m = menu[index]; m.separator) {
      add("type", g_variant_new_string("separator"));
    } else {
      add("label", g_variant_new_string(menuLabel(m.text).c_str()));
      add("enabled", g_variant_new_boolean(!m.greyed));
      if (checkable(m.id)) {
        add("toggle-type", g_variant_new_string("checkmark"));
        add("toggle-state", g_variant_new_int32(m.checked ? 1 : 0));
      }
    }
    return g_variant_builder_end(&b);
  }

  GVariant* layout(size_t index, bool children, const std::vector<std::string>& names) {
    GVariantBuilder kids;
    g_variant_builder_init(&kids, G_VARIANT_TYPE("av"));
    if (index == menu.size() && children)
      for (size_t i = 0; i < menu.size(); ++i) g_variant_builder_add(&kids, "v", layout(i, false, names));
    const int id = index == menu.size() ? 0 : idOf(index);
    return g_variant_new("(i@a{sv}av)", id, properties(index, names), &kids);
  }

  static std::vector<std::string> strings(GVariant* as) {
    std::vector<std::string> out;
    GVariantIter it;
    g_variant_iter_init(&it, as);
    const gchar* s = nullptr;
    while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
    return out;
  }

  // A click on an item that can be chosen now; the choice runs after the answer has gone out.
  std::optional<menuId> clicked(long index, const char* event) {
    if (index < 0 || index >= static_cast<long>(menu.size()) || std::string(event) != "clicked")
      return std::nullopt;
    const menuItem& m = menu[static_cast<size_t>(index)];
    if (m.separator || m.greyed) return std::nullopt;
    return m.id;
  }

  void menuCall(const std::string& method, GVariant* params, GDBusMethodInvocation* inv) {
    auto noItem = [inv](int id) {
      g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item %d",
                                            id);
    };
    if (method == "GetLayout") {
      gint32 parent = 0, depth = 0;
      GVariant* names = nullptr;
      g_variant_get(params, "(ii@as)", &parent, &depth, &names);
      const auto wanted = strings(names);
      g_variant_unref(names);
      const long index = find(parent);
      if (index < 0) return noItem(parent);
      g_dbus_method_invocation_return_value(
          inv,
          g_variant_new("(u@(ia{sv}av))", revision, layout(static_cast<size_t>(index), depth != 0, wanted)));
    } else if (method == "GetGroupProperties") {
      GVariant *ids = nullptr, *names = nullptr;
      g_variant_get(params, "(@ai@as)", &ids, &names);
      const auto wanted = strings(names);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      GVariantIter it;
      g_variant_iter_init(&it, ids);
      gint32 id = 0;
      while (g_variant_iter_next(&it, "i", &id))
        if (const long index = find(id); index >= 0)
          g_variant_builder_add(&b, "(i@a{sv})", id, properties(static_cast<size_t>(index), wanted));
      g_variant_unref(ids);
      g_variant_unref(names);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ia{sv}))", &b));
    } else if (method == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      const long index = find(id);
      if (index < 0) return noItem(id);
      GVariant* props = g_variant_ref_sink(properties(static_cast<size_t>(index), {name}));
      GVariant* v = g_variant_lookup_value(props, name, nullptr);
      g_variant_unref(props);
      if (!v)
        return g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                     "no property %s", name);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@v)", g_variant_new_variant(v)));
      g_variant_unref(v);
    } else if (method == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      const long index = find(id);
      if (index < 0) return noItem(id);
      auto chosen = clicked(index, event);
      g_dbus_method_invocation_return_value(inv, nullptr);
      if (chosen) events.choose(*chosen);
    } else if (method == "EventGroup") {
      GVariantIter* list = nullptr;
      g_variant_get(params, "(a(isvu))", &list);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      std::vector<menuId> chosen;
      size_t count = 0, bad = 0;
      gint32 id = 0;
      const gchar* event = nullptr;
      while (g_variant_iter_next(list, "(i&svu)", &id, &event, nullptr, nullptr)) {
        ++count;
        const long index = find(id);
        if (index < 0) {
          ++bad;
          g_variant_builder_add(&errors, "i", id);
        } else if (auto c = clicked(index, event)) {
          chosen.push_back(*c);
        }
      }
      g_variant_iter_free(list);
      if (count > 0 && bad == count) {
        g_variant_builder_clear(&errors);
        return g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                     "no such menu items");
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ai)", &errors));
      for (menuId c : chosen) events.choose(c);
    } else if (method == "AboutToShow") {
      gint32 id = 0;
      g_variant_get(params, "(i)", &id);
      // The marks and greyed items show the state of the moment the menu opens.
      const bool changed = id == 0 && refreshMenu();
      g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", changed));
    } else if (method == "AboutToShowGroup") {
      GVariantIter* ids = nullptr;
      g_variant_get(params, "(ai)", &ids);
      GVariantBuilder updates, errors;
      g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      while (g_variant_iter_next(ids, "i", &id)) {
        if (find(id) < 0)
          g_variant_builder_add(&errors, "i", id);
        else if (id == 0 && refreshMenu())
          g_variant_builder_add(&updates, "i", id);
      }
      g_variant_iter_free(ids);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(aiai)", &updates, &errors));
    }
  }

  // ---- the XEmbed fallback ----

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS

  void statusPicture() {
    int size = gtk_status_icon_get_size(statusIcon);
    if (size <= 0) size = 24;
    GdkPixbuf* pb = pixbuf(picture, pictureSourceSize(size));
    if (!pb) return;
    if (gdk_pixbuf_get_width(pb) == size) return gtk_status_icon_set_from_pixbuf(statusIcon, pb);
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pb, size, size, GDK_INTERP_BILINEAR);
    gtk_status_icon_set_from_pixbuf(statusIcon, scaled);
    g_object_unref(scaled);
  }

  void showStatusIcon() {
    if (!statusIcon) {
      statusIcon = gtk_status_icon_new();
      gtk_status_icon_set_name(statusIcon, "talvorn");
      gtk_status_icon_set_title(statusIcon, "TALVORN");
      g_signal_connect_swapped(statusIcon, "activate", G_CALLBACK(+[](impl* p) { p->events.activate(); }),
                               this);
      g_signal_connect_swapped(statusIcon, "popup-menu",
                               G_CALLBACK(+[](impl* p, guint, guint) { p->popupMenu(); }), this);
      g_signal_connect_swapped(statusIcon, "size-changed", G_CALLBACK(+[](impl* p, gint) -> gboolean {
                                 p->statusPicture();
                                 return TRUE;
                               }),
                               this);
    }
    statusPicture();
    gtk_status_icon_set_tooltip_text(statusIcon, tip.c_str());
    setStatusIconVisible(true);
  }

  void setStatusIconVisible(bool on) { gtk_status_icon_set_visible(statusIcon, on); }

  bool statusIconEmbedded() { return statusIcon && gtk_status_icon_is_embedded(statusIcon); }

  G_GNUC_END_IGNORE_DEPRECATIONS

  void popupMenu() {
    if (popup) gtk_widget_destroy(popup);
    popup = gtk_menu_new();
    for (const menuItem& m : events.menu()) {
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
        g_object_set_data(G_OBJECT(w), "talvorn-menu-id", GINT_TO_POINTER(static_cast<int>(m.id)));
        g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* item, impl* p) {
                           p->events.choose(static_cast<menuId>(
                               GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "talvorn-menu-id"))));
                         }),
                         this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(popup), w);
    }
    gtk_widget_show_all(popup);
    gtk_menu_popup_at_pointer(GTK_MENU(popup), nullptr);
  }

  // ---- start and end ----

  void start() {
    GError* err = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
      log(std::string("tray: no session bus: ") + (err ? err->message : "?"));
      g_clear_error(&err);
      return update();
    }
    info = g_dbus_node_info_new_for_xml(introspection, nullptr);
    static const GDBusInterfaceVTable itemTable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
           GDBusMethodInvocation* inv, gpointer self) { static_cast<impl*>(self)->itemCall(method, inv); },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
           gpointer self) { return static_cast<impl*>(self)->itemProperty(name); },
        nullptr,
        {}};
    static const GDBusInterfaceVTable menuTable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* inv,
           gpointer self) { static_cast<impl*>(self)->menuCall(method, params, inv); },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
           gpointer) { return menuProperty(name); },
        nullptr,
        {}};
    objects[0] = g_dbus_connection_register_object(bus, itemPath, info->interfaces[0], &itemTable, this,
                                                   nullptr, nullptr);
    objects[1] = g_dbus_connection_register_object(bus, menuPath, info->interfaces[1], &menuTable, this,
                                                   nullptr, nullptr);

    for (int i = 0; i < 2; ++i)
      hostSignals[i] = g_dbus_connection_signal_subscribe(
          bus, watcherName, watcherName,
          i == 0 ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", watcherPath, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant*,
             gpointer self) { static_cast<impl*>(self)->hostSignal(member); },
          this, nullptr);

    busName = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    owner = g_bus_own_name_on_connection(
        bus, busName.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          auto* p = static_cast<impl*>(self);
          p->nameOwned = true;
          p->registerItem();
        },
        [](GDBusConnection*, const gchar*, gpointer self) {
          auto* p = static_cast<impl*>(self);
          p->nameOwned = p->registered = false;
          p->update();
        },
        this, nullptr);
    // Called at once with the watcher's presence, and again whenever it restarts.
    watch = g_bus_watch_name_on_connection(
        bus, watcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
          static_cast<impl*>(self)->watcherAppeared();
        },
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<impl*>(self)->watcherVanished(); },
        this, nullptr);
  }

  void leaveBus() {
    if (watch) g_bus_unwatch_name(watch);
    if (owner) g_bus_unown_name(owner);
    watch = owner = 0;
    registered = hostUp = nameOwned = false;
  }

  ~impl() {
    removed = true;
    g_cancellable_cancel(cancel);
    leaveBus();
    if (bus) {
      for (guint s : hostSignals)
        if (s) g_dbus_connection_signal_unsubscribe(bus, s);
      for (guint o : objects)
        if (o) g_dbus_connection_unregister_object(bus, o);
      g_object_unref(bus);
    }
    if (info) g_dbus_node_info_unref(info);
    g_object_unref(cancel);
    if (popup) gtk_widget_destroy(popup);
    if (statusIcon) {
      g_signal_handlers_disconnect_by_data(statusIcon, this);
      g_object_unref(statusIcon);
    }
    for (auto& [key, pb] : pixbufs)
      if (pb) g_object_unref(pb);
    for (auto& [name, v] : pixmaps) g_variant_unref(v);
  }
};

LinuxTray::LinuxTray(desktopEvents events, std::function<void(const std::string&)> log)
    : p_(std::make_unique<impl>()) {
  p_->events = std::move(events);
  p_->log = std::move(log);
  p_->start();
}

LinuxTray::~LinuxTray() = default;

bool LinuxTray::shown() {
  if (p_->removed) return false;
  return (p_->registered && p_->hostUp) || p_->statusIconEmbedded();
}

void LinuxTray::setTip(const std::string& text) {
  if (p_->removed) return;
  p_->tip = validUTF8(text);
  p_->emit(itemPath, itemIface, "NewToolTip", nullptr);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (p_->statusIcon) gtk_status_icon_set_tooltip_text(p_->statusIcon, p_->tip.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  // The tooltip follows the voice state and the language, and so does the menu.
  if (p_->menuBuilt) p_->refreshMenu();
}

void LinuxTray::setPicture(const std::string& name) {
  if (p_->removed || trayPicture(name, traySizes.front()).empty()) return;
  p_->picture = name;
  p_->emit(itemPath, itemIface, "NewIcon", nullptr);
  if (p_->statusIcon) p_->statusPicture();
}

void LinuxTray::remove() {
  if (p_->removed) return;
  // Dropping the name takes the item off the watcher; the objects stay until the end.
  p_->leaveBus();
  if (p_->statusIcon) p_->setStatusIconVisible(false);
  p_->removed = true;
}

}  // namespace talvorn
