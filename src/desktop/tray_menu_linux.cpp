/*
 * Serves the tray menu over the dbusmenu interface: a flat list from desktopEvents::menu under a
 * root with id 0, where each item's id is its menuId and each separator's is 1000 plus its index.
 * refreshMenu fetches the list, bumps the revision and signals LayoutUpdated only when the list
 * differs; find builds it on first use, so any call works before the first refresh. menuCall
 * decodes each call, answers it, and only then hands chosen items to events_.choose. After
 * leaveBus no signal goes out and the object is unregistered.
 */
#include "desktop/tray_menu_linux.h"

#include <algorithm>
#include <utility>

namespace talvorn {
namespace {

constexpr const char* menuIface = "com.canonical.dbusmenu";

// GDBus checks every call's argument types against these before a handler sees it.
constexpr const char* introspection = R"(<node>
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

bool sameMenu(const std::vector<menuItem>& a, const std::vector<menuItem>& b) {
  // The two-range std::equal also compares lengths, so a menu that grew or shrank counts as
  // changed.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const menuItem& x, const menuItem& y) {
    return x.separator == y.separator && x.id == y.id && x.text == y.text && x.checked == y.checked &&
           x.greyed == y.greyed;
  });
}

// dbusmenu reads "_" as the mark of an access key; ours are literal.
std::string menuLabel(const std::string& text) {
  // Doubling each underscore: "a_b" becomes "a__b", shown as one literal underscore.
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

}  // namespace

// Only these items get a checkmark toggle; open, clearCache and quit are plain.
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

void dbusMenu::start(GDBusConnection* bus) {
  // Holds its own reference, so the bus stays valid after the caller drops its own.
  bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  info_ = g_dbus_node_info_new_for_xml(introspection, nullptr);
  // Static because GDBus keeps the table's address while the object is registered; `this` travels
  // as user data to reach menuCall. No property setter is given, since every property is
  // read-only.
  static const GDBusInterfaceVTable menuTable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
         GDBusMethodInvocation* inv,
         gpointer self) { static_cast<dbusMenu*>(self)->menuCall(method, params, inv); },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**, gpointer) {
        return menuProperty(name);
      },
      nullptr,
      {}};
  // Registration returns 0 on failure, which leaveBus treats as nothing to unregister.
  object_ = g_dbus_connection_register_object(bus_, menuPath, info_->interfaces[0], &menuTable, this, nullptr,
                                              nullptr);
}

void dbusMenu::leaveBus() {
  // Set first so that emit stops too; exchange zeroes the id, so the destructor's second call does
  // nothing.
  left_ = true;
  if (object_) g_dbus_connection_unregister_object(bus_, std::exchange(object_, 0));
}

dbusMenu::~dbusMenu() {
  leaveBus();
  if (bus_) g_object_unref(bus_);
  if (info_) g_dbus_node_info_unref(info_);
}

void dbusMenu::emit(const char* signal, GVariant* args) {
  if (bus_ && !left_)
    g_dbus_connection_emit_signal(bus_, nullptr, menuPath, menuIface, signal, args, nullptr);
}

GVariant* dbusMenu::menuProperty(const std::string& name) {
  // Protocol version 3, left-to-right text, normal status and no icon theme paths; any other name
  // gets null.
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

bool dbusMenu::refreshMenu() {
  auto fresh = events_.menu();
  // The first call always builds; later ones skip the signal when nothing changed.
  if (menuBuilt_ && sameMenu(fresh, menu_)) return false;
  menu_ = std::move(fresh);
  menuBuilt_ = true;
  ++revision_;
  // Revision 1, 2, … with parent 0: the whole layout under the root is stale.
  emit("LayoutUpdated", g_variant_new("(ui)", revision_, 0));
  return true;
}

int dbusMenu::idOf(size_t index) const {
  // A separator at index 1 gets 1001 and the mute item gets 2; separator ids cannot collide with
  // menuId values, which stay below 1000.
  return menu_[index].separator ? separatorIds + static_cast<int>(index) : static_cast<int>(menu_[index].id);
}
// The index of the item with dbusmenu id `id`; -1 for none, menu.size() for the root.
long dbusMenu::find(int id) {
  if (!menuBuilt_) refreshMenu();
  // The root has no entry of its own in menu_; it is the index one past the last item.
  if (id == 0) return static_cast<long>(menu_.size());
  for (size_t i = 0; i < menu_.size(); ++i)
    if (idOf(i) == id) return static_cast<long>(i);
  return -1;
}

// The properties of the item at `index` (the root at menu.size()), only those in `names` when
// that is not empty.
GVariant* dbusMenu::properties(size_t index, const std::vector<std::string>& names) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  auto add = [&](const char* key, GVariant* v) {
    // An empty `names` means every property. A value left out is still floating, so it is sunk and
    // released.
    if (names.empty() || std::find(names.begin(), names.end(), key) != names.end())
      g_variant_builder_add(&b, "{sv}", key, v);
    else
      g_variant_unref(g_variant_ref_sink(v));
  };
  // The root's only property says its children form a submenu.
  if (index == menu_.size()) {
    add("children-display", g_variant_new_string("submenu"));
  } else if (const menuItem& m = menu_[index]; m.separator) {
    add("type", g_variant_new_string("separator"));
  } else {
    add("label", g_variant_new_string(menuLabel(m.text).c_str()));
    add("enabled", g_variant_new_boolean(!m.greyed));
    // toggle-state is 1 when checked and 0 otherwise.
    if (checkable(m.id)) {
      add("toggle-type", g_variant_new_string("checkmark"));
      add("toggle-state", g_variant_new_int32(m.checked ? 1 : 0));
    }
  }
  return g_variant_builder_end(&b);
}

GVariant* dbusMenu::layout(size_t index, bool children, const std::vector<std::string>& names) {
  GVariantBuilder kids;
  g_variant_builder_init(&kids, G_VARIANT_TYPE("av"));
  // Only the root has children, and only when depth is non-zero: GetLayout(0, 0, …) returns the
  // root alone, GetLayout(0, -1, …) all items.
  if (index == menu_.size() && children)
    for (size_t i = 0; i < menu_.size(); ++i) g_variant_builder_add(&kids, "v", layout(i, false, names));
  const int id = index == menu_.size() ? 0 : idOf(index);
  // "@a{sv}" takes the floating dictionary; &kids ends the children builder.
  return g_variant_new("(i@a{sv}av)", id, properties(index, names), &kids);
}

std::vector<std::string> dbusMenu::strings(GVariant* as) {
  std::vector<std::string> out;
  GVariantIter it;
  g_variant_iter_init(&it, as);
  const gchar* s = nullptr;
  while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
  return out;
}

// A click on an item that can be chosen now; the choice runs after the answer has gone out.
std::optional<menuId> dbusMenu::clicked(long index, const char* event) {
  // Only "clicked" counts; other events, and the root at index menu_.size(), choose nothing.
  if (index < 0 || index >= static_cast<long>(menu_.size()) || std::string(event) != "clicked")
    return std::nullopt;
  const menuItem& m = menu_[static_cast<size_t>(index)];
  // Separators and greyed items, such as mute while not in voice, cannot be chosen.
  if (m.separator || m.greyed) return std::nullopt;
  return m.id;
}

void dbusMenu::menuCall(const std::string& method, GVariant* params, GDBusMethodInvocation* inv) {
  auto noItem = [inv](int id) {
    g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item %d",
                                          id);
  };
  if (method == "GetLayout") {
    gint32 parent = 0, depth = 0;
    GVariant* names = nullptr;
    // "@as" hands back a reference that must be released once copied.
    g_variant_get(params, "(ii@as)", &parent, &depth, &names);
    const auto wanted = strings(names);
    g_variant_unref(names);
    const long index = find(parent);
    if (index < 0) return noItem(parent);
    g_dbus_method_invocation_return_value(
        inv,
        g_variant_new("(u@(ia{sv}av))", revision_, layout(static_cast<size_t>(index), depth != 0, wanted)));
  } else if (method == "GetGroupProperties") {
    GVariant *ids = nullptr, *names = nullptr;
    g_variant_get(params, "(@ai@as)", &ids, &names);
    const auto wanted = strings(names);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    GVariantIter it;
    g_variant_iter_init(&it, ids);
    gint32 id = 0;
    // Unknown ids are skipped silently here, unlike in the single-item calls.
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
    // Asking only for `name` makes the dictionary hold at most that one value; ref_sink takes
    // ownership of the floating result so the unref frees it.
    GVariant* props = g_variant_ref_sink(properties(static_cast<size_t>(index), {name}));
    GVariant* v = g_variant_lookup_value(props, name, nullptr);
    g_variant_unref(props);
    // A name this item lacks, such as "label" on a separator, is an error.
    if (!v)
      return g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                   "no property %s", name);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@v)", g_variant_new_variant(v)));
    g_variant_unref(v);
  } else if (method == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    // The event's data and timestamp are skipped by passing null.
    g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
    const long index = find(id);
    if (index < 0) return noItem(id);
    auto chosen = clicked(index, event);
    // The reply goes out first, so whatever choose does, the caller already has its answer.
    g_dbus_method_invocation_return_value(inv, nullptr);
    if (chosen) events_.choose(*chosen);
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
    // An error only when every entry is unknown: 3 entries with 1 unknown reply with that one id,
    // and an empty list succeeds with none.
    if (count > 0 && bad == count) {
      // The unused builder is cleared, since it is never ended.
      g_variant_builder_clear(&errors);
      return g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                   "no such menu items");
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ai)", &errors));
    for (menuId c : chosen) events_.choose(c);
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
      // Unknown ids go to errors; the root is listed in updates only when the refresh changed the
      // menu.
      if (find(id) < 0)
        g_variant_builder_add(&errors, "i", id);
      else if (id == 0 && refreshMenu())
        g_variant_builder_add(&updates, "i", id);
    }
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(aiai)", &updates, &errors));
  }
}

}  // namespace talvorn
