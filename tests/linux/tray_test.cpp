// The tray on a desktop of the test's own: a private session bus with a status notifier watcher and
// a notification server written here, and an X display without an XEmbed tray. The tray lives on
// this thread's GLib main context, which the test runs while it waits.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#include "desktop/notify_linux.h"
#include "desktop/pictures.h"
#include "desktop/tray.h"
#include "desktop/tray_linux.h"
#include "tray_fakes.h"
#include "world.h"

// Xlib's macros (None, Bool, Status …) after every C++ header that might use such names.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtkx.h>

namespace talvorn {
namespace {

using namespace trayfakes;

// Set up once for the process (GTK opens its display once): the bus and the display every test shares.
std::string busAddress;

// Runs the main context until `done` or ten seconds.
bool pumpUntil(const std::function<bool()>& done) {
  const auto end = clock::now() + 10s;
  while (!done()) {
    if (clock::now() > end) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Lets the main context run for a while: for checking that something does not happen.
void pumpFor(std::chrono::milliseconds span) {
  const auto end = clock::now() + span;
  pumpUntil([&] { return clock::now() > end; });
}

// The host's side: calls to our item from another connection, answered while the main context runs.
class host {
 public:
  host() : bus_(connect(busAddress)) {}
  ~host() {
    for (guint s : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, s);
    g_object_unref(bus_);
  }

  // The reply, or null with the error text in `error`.
  GVariant* call(const char* path, const char* iface, const char* method, GVariant* args,
                 std::string* error = nullptr) {
    struct pending {
      GVariant* reply = nullptr;
      std::string error;
      bool done = false;
    } p;
    g_dbus_connection_call(
        bus_, itemName().c_str(), path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          auto* p = static_cast<pending*>(data);
          GError* err = nullptr;
          p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
          if (err) p->error = err->message;
          g_clear_error(&err);
          p->done = true;
        },
        &p);
    pumpUntil([&] { return p.done; });
    if (error) *error = p.error;
    return p.reply;
  }

  std::map<std::string, GVariant*> itemProperties() {
    std::map<std::string, GVariant*> out;
    GVariant* r = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                       g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    if (!r) return out;
    GVariantIter* it = nullptr;
    g_variant_get(r, "(a{sv})", &it);
    const gchar* key = nullptr;
    GVariant* v = nullptr;
    while (g_variant_iter_next(it, "{&sv}", &key, &v)) out[key] = v;
    g_variant_iter_free(it);
    g_variant_unref(r);
    return out;
  }

  // The menu's LayoutUpdated revisions, as they arrive.
  std::vector<guint32> layoutUpdates;
  void watchLayout() {
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        bus_, nullptr, "com.canonical.dbusmenu", "LayoutUpdated", "/MenuBar", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           gpointer self) {
          guint32 revision = 0;
          gint32 parent = 0;
          g_variant_get(params, "(ui)", &revision, &parent);
          static_cast<host*>(self)->layoutUpdates.push_back(revision);
        },
        this, nullptr));
  }

  static std::string itemName() { return "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1"; }

 private:
  GDBusConnection* bus_;
  std::vector<guint> subscriptions_;
};

struct variantList {
  std::map<std::string, GVariant*> v;
  ~variantList() {
    for (auto& [k, x] : v) g_variant_unref(x);
  }
};

// What the tray reports, and the menu it is given.
struct recorder {
  int activations = 0;
  std::vector<menuId> chosen;
  std::vector<std::string> log;
  menuFacts facts{{false, false, false}, false, true, false, false, "", "en"};

  desktopEvents events() {
    return {[this] { ++activations; },
            [this] { return trayMenu(facts); },
            [this](menuId id) { chosen.push_back(id); },
            [] { return true; },
            {}};
  }
  std::function<void(const std::string&)> logger() {
    return [this](const std::string& line) { log.push_back(line); };
  }
  long noTrayLines() const { return std::count(log.begin(), log.end(), "no tray"); }
};

// The pixmaps' sizes, and the colour that most opaque pixels of the largest one have (as A,R,G,B).
struct pixmapFacts {
  std::vector<std::pair<int, int>> sizes;
  bool wellFormed = true;
  std::array<int, 4> opaqueMean{};
};
pixmapFacts readPixmaps(GVariant* pixmaps) {
  pixmapFacts f;
  GVariantIter it;
  g_variant_iter_init(&it, pixmaps);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  while (g_variant_iter_next(&it, "(ii@ay)", &w, &h, &bytes)) {
    f.sizes.emplace_back(w, h);
    gsize n = 0;
    auto* px = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &n, 1));
    f.wellFormed = f.wellFormed && n == static_cast<gsize>(w) * static_cast<gsize>(h) * 4;
    if (w == 48 && f.wellFormed) {
      long sum[4] = {}, count = 0;
      for (gsize i = 0; i < n; i += 4)
        if (px[i] == 255) {
          for (int c = 0; c < 4; ++c) sum[c] += px[i + static_cast<gsize>(c)];
          ++count;
        }
      for (int c = 0; c < 4 && count; ++c)
        f.opaqueMean[static_cast<size_t>(c)] = static_cast<int>(sum[c] / count);
    }
    g_variant_unref(bytes);
  }
  return f;
}

std::string tooltipText(GVariant* tip) {
  const gchar* title = nullptr;
  g_variant_get(tip, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
  return title;
}

// Registers with the desktop's watcher under its own name; its properties show the state, a change
// is announced with NewIcon and NewToolTip; a left click reaches `activate`.
TEST(LinuxTray, ItemShowsTheStateAndBringsTheWindowBack) {
  fakeWatcher watcher(busAddress, true);
  recorder r;
  LinuxTray tray(r.events(), r.logger());
  ASSERT_TRUE(pumpUntil([&] { return tray.shown(); }));
  EXPECT_EQ(watcher.items(), std::vector<std::string>{host::itemName()});

  host h;
  {
    variantList props{h.itemProperties()};
    ASSERT_FALSE(props.v.empty());
    const std::pair<const char*, const char*> texts[] = {
        {"Category", "Communications"}, {"Id", "talvorn"}, {"Title", "TALVORN"}, {"Status", "Active"}};
    for (auto [key, value] : texts) EXPECT_STREQ(g_variant_get_string(props.v[key], nullptr), value) << key;
    EXPECT_FALSE(g_variant_get_boolean(props.v["ItemIsMenu"]))
        << "a left click must activate, not open the menu";
    EXPECT_STREQ(g_variant_get_string(props.v["Menu"], nullptr), "/MenuBar");
    auto base = readPixmaps(props.v["IconPixmap"]);
    EXPECT_EQ(base.sizes,
              (std::vector<std::pair<int, int>>{{16, 16}, {20, 20}, {24, 24}, {32, 32}, {40, 40}, {48, 48}}));
    EXPECT_TRUE(base.wellFormed);
  }

  tray.setTip("TALVORN — mic muted");
  tray.setPicture("mute");
  ASSERT_TRUE(watcher.waitFor([&] { return watcher.signals.size() >= 2; }));
  {
    std::lock_guard lock(watcher.mu);
    EXPECT_EQ(watcher.signals[0].member, "NewToolTip");
    EXPECT_EQ(watcher.signals[1].member, "NewIcon");
  }
  {
    variantList props{h.itemProperties()};
    EXPECT_EQ(tooltipText(props.v["ToolTip"]), "TALVORN — mic muted");
    // The mute picture is a red square: alpha first, then a strong red (big-endian ARGB).
    auto mute = readPixmaps(props.v["IconPixmap"]);
    EXPECT_EQ(mute.sizes.size(), traySizes.size());
    EXPECT_EQ(mute.opaqueMean[0], 255);
    EXPECT_GT(mute.opaqueMean[1], 150);
    EXPECT_LT(mute.opaqueMean[3], 150);
  }

  for (const char* method : {"Activate", "SecondaryActivate"}) {
    GVariant* reply =
        h.call("/StatusNotifierItem", "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", 5, 5));
    ASSERT_TRUE(reply) << method;
    g_variant_unref(reply);
  }
  EXPECT_EQ(r.activations, 2);
}

struct layoutItem {
  gint32 id = 0;
  std::string label, type, toggleType;
  std::optional<bool> enabled;
  std::optional<int> toggleState;
};

std::pair<guint32, std::vector<layoutItem>> getLayout(host& h) {
  GVariant* r = h.call("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!r) return {};
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
  GVariant* kids = g_variant_get_child_value(root, 2);
  std::vector<layoutItem> items;
  for (gsize i = 0; i < g_variant_n_children(kids); ++i) {
    GVariant* boxed = g_variant_get_child_value(kids, i);
    GVariant* item = g_variant_get_variant(boxed);
    layoutItem li;
    GVariant* props = nullptr;
    g_variant_get(item, "(i@a{sv}av)", &li.id, &props, nullptr);
    const gchar* s = nullptr;
    if (g_variant_lookup(props, "label", "&s", &s)) li.label = s;
    if (g_variant_lookup(props, "type", "&s", &s)) li.type = s;
    if (g_variant_lookup(props, "toggle-type", "&s", &s)) li.toggleType = s;
    gboolean b = FALSE;
    if (g_variant_lookup(props, "enabled", "b", &b)) li.enabled = b;
    gint32 st = 0;
    if (g_variant_lookup(props, "toggle-state", "i", &st)) li.toggleState = st;
    g_variant_unref(props);
    g_variant_unref(item);
    g_variant_unref(boxed);
    items.push_back(li);
  }
  g_variant_unref(kids);
  g_variant_unref(root);
  g_variant_unref(r);
  return {revision, items};
}

const layoutItem* byId(const std::vector<layoutItem>& items, menuId id) {
  for (const auto& i : items)
    if (i.id == static_cast<gint32>(id)) return &i;
  return nullptr;
}

bool sendEvent(host& h, gint32 id, const char* event, std::string* error = nullptr) {
  GVariant* r =
      h.call("/MenuBar", "com.canonical.dbusmenu", "Event",
             g_variant_new("(is@vu)", id, event, g_variant_new_variant(g_variant_new_int32(0)), 0u), error);
  if (r) g_variant_unref(r);
  return r != nullptr;
}

// The menu over dbusmenu: the items with their labels, marks and greyed state; a click chooses; the
// state is read again when the menu opens.
TEST(LinuxTray, MenuOverDbusmenu) {
  fakeWatcher watcher(busAddress, true);
  recorder r;
  LinuxTray tray(r.events(), r.logger());
  ASSERT_TRUE(pumpUntil([&] { return tray.shown(); }));
  host h;
  h.watchLayout();

  auto [revision, items] = getLayout(h);
  const auto expected = trayMenu(r.facts);
  ASSERT_EQ(items.size(), expected.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (expected[i].separator) {
      EXPECT_EQ(items[i].type, "separator") << i;
      EXPECT_TRUE(items[i].label.empty()) << i;
    } else {
      EXPECT_EQ(items[i].id, static_cast<gint32>(expected[i].id));
      EXPECT_EQ(items[i].label, expected[i].text);
      EXPECT_EQ(items[i].enabled, !expected[i].greyed) << expected[i].text;
    }
  }
  // Not in voice: the voice items are greyed; "close to tray" is on; items without a mark have none.
  EXPECT_EQ(byId(items, menuId::mute)->enabled, false);
  EXPECT_EQ(byId(items, menuId::mute)->toggleType, "checkmark");
  EXPECT_EQ(byId(items, menuId::mute)->toggleState, 0);
  EXPECT_EQ(byId(items, menuId::closeToTray)->toggleState, 1);
  EXPECT_EQ(byId(items, menuId::netSystem)->toggleState, 1);
  EXPECT_EQ(byId(items, menuId::netDirect)->toggleState, 0);
  EXPECT_EQ(byId(items, menuId::open)->toggleType, "");
  EXPECT_EQ(byId(items, menuId::quit)->toggleState, std::nullopt);

  // Clicks: a real item is chosen, a greyed one and other events are not, an unknown id is an error.
  EXPECT_TRUE(sendEvent(h, static_cast<gint32>(menuId::closeToTray), "clicked"));
  EXPECT_TRUE(sendEvent(h, static_cast<gint32>(menuId::mute), "clicked"));
  EXPECT_TRUE(sendEvent(h, static_cast<gint32>(menuId::quit), "hovered"));
  std::string error;
  EXPECT_FALSE(sendEvent(h, 777, "clicked", &error));
  EXPECT_NE(error.find("777"), std::string::npos) << error;
  GVariantBuilder group;
  g_variant_builder_init(&group, G_VARIANT_TYPE("a(isvu)"));
  g_variant_builder_add(&group, "(isvu)", static_cast<gint32>(menuId::liteMode), "clicked",
                        g_variant_new_int32(0), 0u);
  g_variant_builder_add(&group, "(isvu)", 555, "clicked", g_variant_new_int32(0), 0u);
  GVariant* groupReply =
      h.call("/MenuBar", "com.canonical.dbusmenu", "EventGroup", g_variant_new("(a(isvu))", &group));
  ASSERT_TRUE(groupReply);
  gchar* errors = g_variant_print(groupReply, FALSE);
  EXPECT_STREQ(errors, "([555],)") << "the unknown id is named, the known one is not";
  g_free(errors);
  g_variant_unref(groupReply);
  EXPECT_EQ(r.chosen, (std::vector<menuId>{menuId::closeToTray, menuId::liteMode}));

  // The state changes behind the menu's back; opening the menu picks it up, once.
  r.facts.voice = {true, true, false};
  r.facts.closeToTray = false;
  auto aboutToShow = [&h] {
    GVariant* a = h.call("/MenuBar", "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0));
    gboolean update = FALSE;
    if (a) g_variant_get(a, "(b)", &update);
    if (a) g_variant_unref(a);
    return update;
  };
  EXPECT_TRUE(aboutToShow());
  EXPECT_FALSE(aboutToShow()) << "nothing changed since";
  auto [after, fresh] = getLayout(h);
  EXPECT_GT(after, revision);
  ASSERT_TRUE(pumpUntil([&] { return !h.layoutUpdates.empty() && h.layoutUpdates.back() == after; }));
  EXPECT_EQ(byId(fresh, menuId::mute)->enabled, true);
  EXPECT_EQ(byId(fresh, menuId::mute)->toggleState, 1);
  EXPECT_EQ(byId(fresh, menuId::closeToTray)->toggleState, 0);

  // A greyed item that is no longer greyed can now be chosen.
  EXPECT_TRUE(sendEvent(h, static_cast<gint32>(menuId::mute), "clicked"));
  EXPECT_EQ(r.chosen.back(), menuId::mute);
}

// The desktop's watcher restarts: the icon is gone until it is registered with the new one, and
// shown only once that one has a host.
TEST(LinuxTray, RegistersAgainWhenTheWatcherRestarts) {
  recorder r;
  auto watcher = std::make_unique<fakeWatcher>(busAddress, true);
  LinuxTray tray(r.events(), r.logger());
  ASSERT_TRUE(pumpUntil([&] { return tray.shown(); }));

  watcher.reset();
  ASSERT_TRUE(pumpUntil([&] { return !tray.shown(); }));

  watcher = std::make_unique<fakeWatcher>(busAddress, false);
  ASSERT_TRUE(pumpUntil([&] { return watcher->items().size() == 1; }));
  pumpFor(200ms);
  EXPECT_FALSE(tray.shown()) << "no host shows it yet";
  watcher->hostAppears();
  ASSERT_TRUE(pumpUntil([&] { return tray.shown(); }));
  EXPECT_EQ(watcher->items(), std::vector<std::string>{host::itemName()});

  // Removed for good: off the bus, and not back when the watcher restarts again.
  tray.remove();
  EXPECT_FALSE(tray.shown());
  host h;
  std::string error;
  EXPECT_EQ(h.call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                   g_variant_new("(ii)", 0, 0), &error),
            nullptr);
  EXPECT_EQ(r.activations, 0) << "a click on a removed icon: " << error;
  watcher = std::make_unique<fakeWatcher>(busAddress, true);
  pumpFor(300ms);
  EXPECT_TRUE(watcher->items().empty());
  EXPECT_FALSE(tray.shown());
}

// Neither a watcher nor an XEmbed tray: said once, however often the tray looks again.
TEST(LinuxTray, NoTrayIsLoggedOnce) {
  recorder r;
  LinuxTray tray(r.events(), r.logger());
  ASSERT_TRUE(pumpUntil([&] { return r.noTrayLines() > 0; }));
  EXPECT_FALSE(tray.shown());
  {
    // A watcher without a host comes and goes.
    fakeWatcher watcher(busAddress, false);
    ASSERT_TRUE(pumpUntil([&] { return watcher.items().size() == 1; }));
    pumpFor(200ms);
  }
  pumpFor(200ms);
  EXPECT_FALSE(tray.shown());
  EXPECT_EQ(r.noTrayLines(), 1);
}

// An XEmbed system tray on the test's display: owns the tray selection of screen 0 and embeds each
// icon that asks to dock in a socket of a window of its own.
class fakeXEmbedTray {
 public:
  fakeXEmbedTray() {
    x_ = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    box_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_container_add(GTK_CONTAINER(window_), box_);
    gtk_widget_show_all(window_);
    const Window root = DefaultRootWindow(x_);
    manager_ = XCreateSimpleWindow(x_, root, -1, -1, 1, 1, 0, 0, 0);
    selection_ = XInternAtom(x_, "_NET_SYSTEM_TRAY_S0", False);
    opcode_ = XInternAtom(x_, "_NET_SYSTEM_TRAY_OPCODE", False);
    XSetSelectionOwner(x_, selection_, manager_, CurrentTime);
    XClientMessageEvent m{};
    m.type = ClientMessage;
    m.window = root;
    m.message_type = XInternAtom(x_, "MANAGER", False);
    m.format = 32;
    m.data.l[0] = CurrentTime;
    m.data.l[1] = static_cast<long>(selection_);
    m.data.l[2] = static_cast<long>(manager_);
    XSendEvent(x_, root, False, StructureNotifyMask, reinterpret_cast<XEvent*>(&m));
    XFlush(x_);
    gdk_window_add_filter(nullptr, filter, this);
  }
  ~fakeXEmbedTray() {
    gdk_window_remove_filter(nullptr, filter, this);
    XSetSelectionOwner(x_, selection_, None, CurrentTime);
    XDestroyWindow(x_, manager_);
    gtk_widget_destroy(window_);
    XFlush(x_);
  }

  GtkSocket* socket() const { return socket_; }

  // A click of `button` on the docked icon, through the X server.
  void click(unsigned button) {
    gint x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(socket_)), &x, &y);
    XTestFakeMotionEvent(x_, -1, x + 8, y + 8, 0);
    XTestFakeButtonEvent(x_, button, True, 0);
    XTestFakeButtonEvent(x_, button, False, 0);
    XFlush(x_);
  }

 private:
  static GdkFilterReturn filter(GdkXEvent* xe, GdkEvent*, gpointer self) {
    auto* t = static_cast<fakeXEmbedTray*>(self);
    const auto* e = static_cast<XEvent*>(xe);
    constexpr long requestDock = 0;
    if (e->type != ClientMessage || e->xclient.window != t->manager_ ||
        e->xclient.message_type != t->opcode_ || e->xclient.data.l[1] != requestDock)
      return GDK_FILTER_CONTINUE;
    GtkWidget* socket = gtk_socket_new();
    gtk_widget_set_size_request(socket, 24, 24);
    gtk_box_pack_start(GTK_BOX(t->box_), socket, FALSE, FALSE, 0);
    gtk_widget_show(socket);
    gtk_socket_add_id(GTK_SOCKET(socket), static_cast<Window>(e->xclient.data.l[2]));
    t->socket_ = GTK_SOCKET(socket);
    return GDK_FILTER_REMOVE;
  }

  Display* x_ = nullptr;
  GtkWidget *window_ = nullptr, *box_ = nullptr;
  GtkSocket* socket_ = nullptr;
  Window manager_ = 0;
  Atom selection_ = 0, opcode_ = 0;
};

// The popup menu open now, if any.
GtkMenu* openMenu() {
  GtkMenu* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next)
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
        child && GTK_IS_MENU(child) && gtk_widget_get_mapped(child))
      found = GTK_MENU(child);
  g_list_free(tops);
  return found;
}

// Without a StatusNotifierItem watcher, an XEmbed tray shows the icon: a left click brings the window
// back, a right click opens the menu as it stands, and a watcher that comes later takes over.
TEST(LinuxTray, FallsBackToAnXEmbedTray) {
  fakeXEmbedTray xtray;
  recorder r;
  LinuxTray tray(r.events(), r.logger());
  ASSERT_TRUE(pumpUntil([&] { return tray.shown(); }));
  EXPECT_EQ(r.noTrayLines(), 0);
  pumpFor(100ms);  // the icon's first drawing

  xtray.click(1);
  ASSERT_TRUE(pumpUntil([&] { return r.activations == 1; }));

  xtray.click(3);
  ASSERT_TRUE(pumpUntil([&] { return openMenu() != nullptr; }));
  GtkMenu* menu = openMenu();
  const auto expected = trayMenu(r.facts);
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  ASSERT_EQ(g_list_length(children), expected.size());
  GtkWidget* closeToTray = nullptr;
  size_t i = 0;
  for (GList* l = children; l; l = l->next, ++i) {
    auto* w = GTK_WIDGET(l->data);
    const menuItem& m = expected[i];
    if (m.separator) {
      EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(w)) << i;
      continue;
    }
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(w)), m.text.c_str());
    EXPECT_EQ(gtk_widget_get_sensitive(w), !m.greyed) << m.text;
    const bool marked = GTK_IS_CHECK_MENU_ITEM(w) && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w));
    EXPECT_EQ(marked, m.checked) << m.text;
    if (m.id == menuId::closeToTray) closeToTray = w;
  }
  g_list_free(children);
  ASSERT_TRUE(closeToTray);
  EXPECT_TRUE(r.chosen.empty()) << "opening the menu chooses nothing";
  gtk_menu_item_activate(GTK_MENU_ITEM(closeToTray));
  gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
  EXPECT_EQ(r.chosen, std::vector<menuId>{menuId::closeToTray});

  // A watcher with a host arrives: the item is registered and the XEmbed icon leaves the tray.
  fakeWatcher watcher(busAddress, true);
  ASSERT_TRUE(pumpUntil([&] { return watcher.items().size() == 1; }));
  ASSERT_TRUE(pumpUntil([&] {
    GdkWindow* plug = gtk_socket_get_plug_window(xtray.socket());
    return !plug || !gdk_window_is_visible(plug);
  }));
  EXPECT_TRUE(tray.shown());
}

// The page's text reaches the notification server as the user would read it: escaped where the
// server reads markup, as it is where the server shows plain text.
TEST(LinuxNotifier, BodyIsEscapedForServersThatReadMarkup) {
  const std::string text = "<b>&amp; \" ' 5 < 6";
  const struct {
    std::vector<std::string> caps;
    std::string body;
  } cases[] = {
      {{"body", "body-markup", "actions"}, "&lt;b&gt;&amp;amp; &quot; &apos; 5 &lt; 6"},
      {{"body"}, text},
  };
  for (const auto& c : cases) {
    fakeNotifications server(busAddress, c.caps);
    std::vector<std::string> log;
    LinuxNotifier notifier([&log](const std::string& line) { log.push_back(line); });
    notifier.notify("<i>Title</i>", text);
    pumpUntil([&] { return server.waitFor([&] { return !server.shown.empty(); }, 1ms); });
    std::lock_guard lock(server.mu);
    ASSERT_EQ(server.shown.size(), 1u);
    const auto& n = server.shown[0];
    EXPECT_EQ(n.body, c.body);
    EXPECT_EQ(n.summary, "<i>Title</i>") << "the summary is never markup";
    EXPECT_EQ(n.app, "TALVORN");
    EXPECT_EQ(n.timeout, -1);
    EXPECT_TRUE(n.image) << "the base picture goes with it";
    EXPECT_TRUE(log.empty());
  }
}

TEST(LinuxNotifier, NoServerIsLogged) {
  std::vector<std::string> log;
  LinuxNotifier notifier([&log](const std::string& line) { log.push_back(line); });
  notifier.notify("TALVORN", "hello");
  ASSERT_TRUE(pumpUntil([&] { return !log.empty(); }));
  EXPECT_EQ(log[0].rfind("notification not shown: ", 0), 0u) << log[0];
  // Failing again and again, it is logged once, not once per notification.
  for (int i = 0; i < 5; ++i) {
    notifier.notify("TALVORN", "again");
    pumpFor(100ms);
  }
  EXPECT_EQ(log.size(), 1u);
}

// A burst waits in one place: the server gets the first notification and then only the newest.
TEST(LinuxNotifier, OneAtATimeAndTheNewestNext) {
  fakeNotifications server(busAddress, {"body"});
  LinuxNotifier notifier([](const std::string&) {});
  for (int i = 0; i < 1000; ++i) notifier.notify("TALVORN", std::to_string(i));
  ASSERT_TRUE(pumpUntil([&] { return server.waitFor([&] { return server.shown.size() >= 2; }, 1ms); }));
  // Once the newest is shown, a later one follows it directly: nothing else was still waiting.
  notifier.notify("TALVORN", "later");
  ASSERT_TRUE(pumpUntil([&] {
    return server.waitFor([&] { return !server.shown.empty() && server.shown.back().body == "later"; }, 1ms);
  }));
  std::lock_guard lock(server.mu);
  std::vector<std::string> bodies;
  for (const auto& n : server.shown) bodies.push_back(n.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"0", "999", "later"}));
}

}  // namespace
}  // namespace talvorn

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  talvorn::testworld::enter("tray tests");
  talvorn::trayfakes::privateBus bus;
  talvorn::testworld::xServer x("641x479x24");
  if (bus.address().empty() || x.display().empty()) {
    fprintf(stderr, "no private bus or X server\n");
    return 1;
  }
  talvorn::busAddress = bus.address();
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  setenv("DISPLAY", x.display().c_str(), 1);
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    fprintf(stderr, "GTK cannot open %s\n", x.display().c_str());
    return 1;
  }
  // The trays share the process's session bus connection; it must outlive the tests and not end the
  // process when the test's bus stops.
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!session) return 1;
  g_dbus_connection_set_exit_on_close(session, FALSE);
  const int status = RUN_ALL_TESTS();
  talvorn::pumpFor(std::chrono::milliseconds(50));  // answers to calls cancelled at the end
  g_object_unref(session);
  // The display goes before its server does.
  gdk_display_close(gdk_display_get_default());
  return status;
}
