/*
 * Puts the tray icon on the session bus as a StatusNotifierItem object under a name of its own,
 * registers it with the watcher, and tracks whether a host is there to show it. start() installs
 * the object with its method and property handlers, listens for the watcher's host signals, asks
 * for the name and watches the watcher. Name acquisition and the watcher's appearance both lead to
 * registerItem, which goes ahead only once both hold. Every watcher call passes through
 * callWatcher, which drops answers that were cancelled, that predate a watcher change, or that
 * come after leaveBus. Pictures are turned into pixmap arrays once per name and cached until
 * destruction.
 */
#include "desktop/tray_sni_linux.h"

#include <unistd.h>

#include <memory>
#include <utility>
#include <vector>

#include "desktop/pictures.h"
#include "desktop/tray_menu_linux.h"

namespace talvorn {
namespace {

constexpr const char* itemPath = "/StatusNotifierItem";
constexpr const char* itemIface = "org.kde.StatusNotifierItem";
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
</node>)";

// One picture as the item's pixmap entry: width, height, ARGB32 in network byte order.
GVariant* argbPixmap(GdkPixbuf* pb) {
  // The rowstride, not width times channels, steps between rows, as pixbuf rows may be padded.
  const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb), channels = gdk_pixbuf_get_n_channels(pb);
  const bool alpha = gdk_pixbuf_get_has_alpha(pb);
  const guint8* px = gdk_pixbuf_read_pixels(pb);
  // Four bytes per pixel, the product taken in size_t rather than int.
  std::vector<guint8> argb(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  size_t o = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const guint8* p = px + y * stride + x * channels;
      // Each pixel goes from the pixbuf's R,G,B[,A] order to A,R,G,B; a pixbuf without alpha gets
      // 255. For example, bytes 10,20,30,200 become 200,10,20,30.
      argb[o++] = alpha ? p[3] : 255;
      argb[o++] = p[0];
      argb[o++] = p[1];
      argb[o++] = p[2];
    }
  // The fixed array copies the bytes, so the local vector may go when this returns.
  return g_variant_new("(ii@ay)", w, h,
                       g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
}

// An empty icon list, for the tooltip's picture slot.
GVariant* noPixmaps() {
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

}  // namespace

// Builds one (width, height, bytes) entry for each size in traySizes that the look can supply;
// missing sizes are skipped. An empty array is cached as well, so a name without pictures is not
// looked up again. ref_sink makes the cache the owner of the value until the destructor.
GVariant* statusNotifierItem::pixmap(const std::string& name) {
  auto it = pixmaps_.find(name);
  if (it != pixmaps_.end()) return it->second;
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (int size : traySizes)
    if (GdkPixbuf* pb = look_.pixbuf(name, size)) g_variant_builder_add_value(&b, argbPixmap(pb));
  return pixmaps_.emplace(name, g_variant_ref_sink(g_variant_builder_end(&b))).first->second;
}

// Signals are dropped before start() and after leaveBus().
void statusNotifierItem::emit(const char* signal, GVariant* args) {
  if (bus_ && !left_)
    g_dbus_connection_emit_signal(bus_, nullptr, itemPath, itemIface, signal, args, nullptr);
}

void statusNotifierItem::tipChanged() {
  emit("NewToolTip", nullptr);
}

void statusNotifierItem::pictureChanged() {
  emit("NewIcon", nullptr);
}

// IconName is empty, so the picture comes only from IconPixmap. The tooltip's text is sent as its
// title, with no icon and no description.
GVariant* statusNotifierItem::itemProperty(const std::string& name) {
  if (name == "Category") return g_variant_new_string("Communications");
  if (name == "Id") return g_variant_new_string("talvorn");
  if (name == "Title") return g_variant_new_string("TALVORN");
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "IconName") return g_variant_new_string("");
  // The caller gets a reference of its own; the cached one stays.
  if (name == "IconPixmap") return g_variant_ref(pixmap(look_.picture));
  if (name == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", noPixmaps(), look_.tip.c_str(), "");
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(menuPath);
  return nullptr;
}

// The reply goes out first, as it does not depend on what activation does. ContextMenu and Scroll
// are answered and otherwise ignored.
void statusNotifierItem::itemCall(const std::string& method, GDBusMethodInvocation* inv) {
  g_dbus_method_invocation_return_value(inv, nullptr);
  // A left click must bring the window back; the middle click does the same. The host shows the
  // menu itself from our Menu property.
  if (method == "Activate" || method == "SecondaryActivate") events_.activate();
}

// Each call carries a heap-allocated pendingCall holding this object and the generation at sending
// time; the callback takes ownership and frees it. Calls time out after 5000 ms, and cancel_ ends
// them all at destruction.
template <void (statusNotifierItem::*done)(GVariant*, GError*)>
void statusNotifierItem::callWatcher(const char* iface, const char* method, GVariant* args) {
  g_dbus_connection_call(
      bus_, watcherName, watcherPath, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, cancel_,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<pendingCall> c(static_cast<pendingCall*>(data));
        GError* err = nullptr;
        GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
        // Cancelled: the tray is gone, and `c->p` with it.
        if (!g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED) && c->generation == c->p->generation_ &&
            !c->p->left_)
          (c->p->*done)(r, err);
        if (r) g_variant_unref(r);
        g_clear_error(&err);
      },
      new pendingCall{this, generation_});
}

// Whichever of the name and the watcher arrives second triggers the registration; the item is
// named by its bus name.
void statusNotifierItem::registerItem() {
  if (!nameOwned_ || !watcherUp_ || left_) return;
  callWatcher<&statusNotifierItem::registeredDone>(watcherName, "RegisterStatusNotifierItem",
                                                   g_variant_new("(s)", busName_.c_str()));
}

// On refusal, shown() may have turned false, so the listener is told. On success, whether a host
// exists is asked next.
void statusNotifierItem::registeredDone(GVariant*, GError* err) {
  if (err) {
    log_(std::string("tray: the status notifier watcher refused the icon: ") + err->message);
    registered_ = false;
    return changed_();
  }
  registered_ = true;
  askHost();
}

void statusNotifierItem::askHost() {
  callWatcher<&statusNotifierItem::hostDone>(
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", watcherName, "IsStatusNotifierHostRegistered"));
}

// The Get reply is (v); on error r is null, and a missing or non-boolean value also counts as no
// host.
void statusNotifierItem::hostDone(GVariant* r, GError*) {
  GVariant* v = nullptr;
  if (r) g_variant_get(r, "(v)", &v);
  hostUp_ = v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
  if (v) g_variant_unref(v);
  changed_();
}

// Registration is done anew with each watcher; the listener hears once the answers come back.
void statusNotifierItem::watcherAppeared() {
  ++generation_;
  watcherUp_ = true;
  registered_ = hostUp_ = false;
  registerItem();
}

void statusNotifierItem::watcherVanished() {
  ++generation_;
  watcherUp_ = registered_ = hostUp_ = false;
  changed_();
}

// A registered host makes the item shown at once. An unregistered one is checked only while the
// item is registered.
void statusNotifierItem::hostSignal(const std::string& member) {
  if (member == "StatusNotifierHostRegistered") {
    hostUp_ = true;
    changed_();
  } else if (registered_) {
    askHost();  // another host may still be there
  }
}

// The object takes a reference to the bus for its own lifetime.
void statusNotifierItem::start(GDBusConnection* bus) {
  bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  info_ = g_dbus_node_info_new_for_xml(introspection, nullptr);
  static const GDBusInterfaceVTable itemTable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
         GDBusMethodInvocation* inv,
         gpointer self) { static_cast<statusNotifierItem*>(self)->itemCall(method, inv); },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
         gpointer self) { return static_cast<statusNotifierItem*>(self)->itemProperty(name); },
      nullptr,
      {}};
  // The item's interface is the only one in the introspection XML.
  object_ = g_dbus_connection_register_object(bus_, itemPath, info_->interfaces[0], &itemTable, this, nullptr,
                                              nullptr);

  // Both watcher signals are subscribed, matched by the watcher's name and path.
  for (int i = 0; i < 2; ++i)
    hostSignals_[i] = g_dbus_connection_signal_subscribe(
        bus_, watcherName, watcherName,
        i == 0 ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", watcherPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant*,
           gpointer self) { static_cast<statusNotifierItem*>(self)->hostSignal(member); },
        this, nullptr);

  // With process id 4242 the name is org.kde.StatusNotifierItem-4242-1.
  busName_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  // Losing the name also ends the registration, since the watcher knows the item by that name.
  owner_ = g_bus_own_name_on_connection(
      bus_, busName_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer self) {
        auto* p = static_cast<statusNotifierItem*>(self);
        p->nameOwned_ = true;
        p->registerItem();
      },
      [](GDBusConnection*, const gchar*, gpointer self) {
        auto* p = static_cast<statusNotifierItem*>(self);
        p->nameOwned_ = p->registered_ = false;
        p->changed_();
      },
      this, nullptr);
  // Called at once with the watcher's presence, and again whenever it restarts.
  watch_ = g_bus_watch_name_on_connection(
      bus_, watcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        static_cast<statusNotifierItem*>(self)->watcherAppeared();
      },
      [](GDBusConnection*, const gchar*, gpointer self) {
        static_cast<statusNotifierItem*>(self)->watcherVanished();
      },
      this, nullptr);
}

// left_ comes first, so emit and any late watcher answer stop acting. Each id is zeroed as it
// goes, so a second call does nothing. The listener is not told.
void statusNotifierItem::leaveBus() {
  left_ = true;
  if (watch_) g_bus_unwatch_name(watch_);
  if (owner_) g_bus_unown_name(owner_);
  watch_ = owner_ = 0;
  registered_ = hostUp_ = nameOwned_ = false;
  // Without start() there are no subscriptions or object to remove.
  if (!bus_) return;
  for (guint& s : hostSignals_)
    if (s) g_dbus_connection_signal_unsubscribe(bus_, std::exchange(s, 0));
  if (object_) g_dbus_connection_unregister_object(bus_, std::exchange(object_, 0));
}

// Cancelling first makes pending callbacks see cancellation and leave this object untouched.
statusNotifierItem::~statusNotifierItem() {
  g_cancellable_cancel(cancel_);
  leaveBus();
  if (bus_) g_object_unref(bus_);
  if (info_) g_dbus_node_info_unref(info_);
  g_object_unref(cancel_);
  for (auto& [name, v] : pixmaps_) g_variant_unref(v);
}

}  // namespace talvorn
