/*
 * Registers the page's key combinations as global shortcuts with the desktop portal over D-Bus,
 * and turns the portal's Activated and Deactivated signals into key events. All portal traffic
 * runs on one thread with its own GLib main context. start subscribes to the signals there, and
 * bindingsChanged posts the new table to that thread. rebind then closes any session and asks for
 * a new one, and the session's Response binds the shortcuts. The shortcuts held now sit in a map
 * under a mutex, which held and isDown read from other threads.
 */
#include "input/portal_linux.h"

#include <gio/gio.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/loglimit.h"
#include "base/os.h"

namespace talvorn {
namespace {

constexpr const char* portalName = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* shortcutsIface = "org.freedesktop.portal.GlobalShortcuts";

// The name of a virtual-key code in the portal's trigger language (XKB key names).
std::string keyName(std::uint32_t vk) {
  // Letters map to their lowercase names and digits to themselves, so 'M' gives "m".
  if (vk >= 'A' && vk <= 'Z') return std::string(1, static_cast<char>(vk - 'A' + 'a'));
  if (vk >= '0' && vk <= '9') return std::string(1, static_cast<char>(vk));
  // This range of 24 codes runs from F1 to F24, so 0x72 gives "F3".
  if (vk >= 0x70 && vk <= 0x87) return "F" + std::to_string(vk - 0x70 + 1);
  switch (vk) {
    case 0x20:
      return "space";
    case 0x0D:
      return "Return";
    case 0x1B:
      return "Escape";
    case 0x09:
      return "Tab";
    case 0x08:
      return "BackSpace";
    case 0x25:
      return "Left";
    case 0x26:
      return "Up";
    case 0x27:
      return "Right";
    case 0x28:
      return "Down";
    case 0x2D:
      return "Insert";
    case 0x2E:
      return "Delete";
    case 0x24:
      return "Home";
    case 0x23:
      return "End";
    case 0x21:
      return "Page_Up";
    case 0x22:
      return "Page_Down";
    // Any other code has no name here, so portalTrigger returns "" and the user picks the key in
    // the desktop's dialog.
    default:
      return "";
  }
}

// Deleter that lets a unique_ptr release a GVariant taken from a call or an @-format get on every
// return path.
struct gFree {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using variant = std::unique_ptr<GVariant, gFree>;

}  // namespace

// Modifiers always come in the order CTRL, ALT, SHIFT before the key name, so alt with code 0x71
// gives "ALT+F2". A mouse binding, or a key with no name, gives "" with no modifiers at all.
std::string portalTrigger(const binding& b) {
  const std::string key = b.mouse ? "" : keyName(b.vk);
  if (key.empty()) return "";
  std::string t;
  if (b.ctrl) t += "CTRL+";
  if (b.alt) t += "ALT+";
  if (b.shift) t += "SHIFT+";
  return t + key;
}

// State shared by the public methods and the portal thread. address, bus and onEvent are set
// before the thread starts, and context and loop are cleared only after it is joined.
struct PortalHooks::impl {
  std::string address;
  GDBusConnection* bus = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  eventFn onEvent;

  // On the portal thread only.
  std::map<std::string, binding> wanted;
  // session is the object path of the open portal session. pendingCreate and pendingBind are the
  // request paths whose Response signals are still awaited, and each is empty when nothing is
  // awaited.
  std::string session, pendingCreate, pendingBind;
  // Each rebind bumps this so that its request and session tokens differ from the previous ones.
  unsigned serial = 0;
  // Subscription ids for Response, Activated and Deactivated, in that order, so the thread can
  // drop them all when it exits.
  guint subscriptions[3] = {};

  mutable std::mutex mu;
  std::map<std::string, binding> active;  // shortcuts held now, under mu
  std::map<std::string, binding> bound;   // what the portal knows, under mu

  // Opens the bus only once; later calls return at once while bus is set. An empty address means
  // the session bus; any other address is joined as a message-bus client.
  result<> connect() {
    if (bus) return {};
    GError* err = nullptr;
    bus = address.empty() ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err)
                          : g_dbus_connection_new_for_address_sync(
                                address.c_str(),
                                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                nullptr, nullptr, &err);
    if (!bus) {
      // The message is copied before g_clear_error frees the GError.
      std::string why = err ? err->message : "no session bus";
      g_clear_error(&err);
      return fail(why);
    }
    return {};
  }

  // Makes a synchronous portal call with a 5000 ms timeout. A null result means failure, and only
  // then is error filled, with "no answer" when GLib gave no error.
  variant call(const char* path, const char* iface, const char* method, GVariant* args,
               std::string* error = nullptr) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, portalName, path, iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!r && error) *error = err ? err->message : "no answer";
    g_clear_error(&err);
    return variant(r);
  }

  // Closes the session in use and opens a new one, which then gets the wanted shortcuts.
  void rebind() {
    if (!session.empty()) call(session.c_str(), "org.freedesktop.portal.Session", "Close", nullptr);
    session.clear();
    pendingBind.clear();
    {
      // active and bound are cleared under mu, so held and isDown stop reporting keys of the old
      // session at once.
      std::lock_guard lock(mu);
      active.clear();
      bound.clear();
    }
    // An empty table asks for no new session, so clearing the bindings just leaves nothing bound.
    if (wanted.empty()) return;
    ++serial;
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token",
                          g_variant_new_string(("talvorn_c" + std::to_string(serial)).c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(("talvorn_s" + std::to_string(serial)).c_str()));
    std::string why;
    // The call returns only a request path. The session handle comes later in that request's
    // Response signal, which is matched through pendingCreate.
    variant r = call(portalPath, shortcutsIface, "CreateSession", g_variant_new("(a{sv})", &options), &why);
    if (!r) return startLogLimited("global shortcuts", "global shortcuts: " + why);
    const gchar* request = nullptr;
    g_variant_get(r.get(), "(&o)", &request);
    pendingCreate = request;
  }

  // Runs from response once the session exists. It sends each wanted key binding with a
  // description and, where portalTrigger names one, a preferred trigger. It records that same set
  // as bound only after the call succeeded.
  void bindShortcuts() {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    std::map<std::string, binding> sent;
    for (const auto& [action, b] : wanted) {
      if (b.mouse) continue;  // the portal binds keys only
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&props, "{sv}", "description",
                            g_variant_new_string(("TALVORN: " + action).c_str()));
      if (std::string t = portalTrigger(b); !t.empty())
        g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(t.c_str()));
      g_variant_builder_add(&list, "(sa{sv})", action.c_str(), &props);
      sent[action] = b;
    }
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token",
                          g_variant_new_string(("talvorn_b" + std::to_string(serial)).c_str()));
    std::string why;
    variant r = call(portalPath, shortcutsIface, "BindShortcuts",
                     g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &list, "", &options), &why);
    if (!r) return startLogLimited("global shortcuts", "global shortcuts: " + why);
    const gchar* request = nullptr;
    g_variant_get(r.get(), "(&o)", &request);
    pendingBind = request;
    std::lock_guard lock(mu);
    // bound is replaced only on success, so after a failed call it stays empty and every shortcut
    // signal is ignored.
    bound = std::move(sent);
  }

  // Handles a Response signal for one of the two pending requests; signals for any other path do
  // nothing. A non-zero code counts as a refusal here.
  void response(const std::string& path, GVariant* params) {
    guint32 code = 2;
    GVariant* results = nullptr;
    g_variant_get(params, "(u@a{sv})", &code, &results);
    variant owned(results);
    if (path == pendingCreate) {
      pendingCreate.clear();
      const gchar* handle = nullptr;
      // The handle is accepted either as a string or as an object path, because the lookup is
      // tried with both types.
      if (code != 0 || !(g_variant_lookup(results, "session_handle", "&s", &handle) ||
                         g_variant_lookup(results, "session_handle", "&o", &handle)))
        return startLogLimited("global shortcuts", "global shortcuts: the desktop refused a session");
      // handle points into results, which owned keeps alive only until this method returns, so it
      // is copied into session here.
      session = handle;
      bindShortcuts();
    } else if (path == pendingBind) {
      pendingBind.clear();
      startLogLimited("global shortcuts", code == 0 ? "global shortcuts bound by the desktop"
                                                    : "global shortcuts: the desktop refused them");
    }
  }

  // Signals from any session but the current one, and signals for ids that are not bound, are
  // dropped. The active map changes under mu, but onEvent is called after the lock is released,
  // always with mouse 0.
  void shortcut(GVariant* params, bool down) {
    const gchar *handle = nullptr, *id = nullptr;
    guint64 when = 0;
    GVariant* options = nullptr;
    g_variant_get(params, "(&o&st@a{sv})", &handle, &id, &when, &options);
    variant owned(options);
    if (session.empty() || handle != session) return;
    binding b;
    {
      std::lock_guard lock(mu);
      auto it = bound.find(id);
      if (it == bound.end()) return;
      b = it->second;
      if (down)
        active[id] = b;
      else
        active.erase(id);
    }
    onEvent(b.vk, 0, down);
  }

  // Static GDBus callback; self is the impl passed at subscription. Each parameter type is checked
  // before it is unpacked, so a signal of another shape is ignored.
  static void onSignal(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* member,
                       GVariant* params, gpointer self) {
    auto* p = static_cast<impl*>(self);
    const std::string m = member;
    if (m == "Response" && g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})")))
      p->response(path, params);
    else if ((m == "Activated" || m == "Deactivated") &&
             g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})")))
      p->shortcut(params, m == "Activated");
  }
};

PortalHooks::PortalHooks(std::string address) : p_(std::make_unique<impl>()) {
  p_->address = std::move(address);
}

// The thread is stopped first, so no callback uses the bus after its last reference is dropped
// here.
PortalHooks::~PortalHooks() {
  stop();
  if (p_->bus) g_object_unref(p_->bus);
}

// Either marker counts: XDG_SESSION_TYPE equal to wayland, or a non-empty WAYLAND_DISPLAY.
bool PortalHooks::waylandSession() {
  auto type = envVar("XDG_SESSION_TYPE");
  auto display = envVar("WAYLAND_DISPLAY");
  return (type && *type == "wayland") || (display && !display->empty());
}

// Connects if needed, then reads the portal interface's version property; any answer counts as the
// portal being there, and the reply is dropped at once.
bool PortalHooks::available() {
  if (!p_->connect()) return false;
  return p_->call(portalPath, "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", shortcutsIface, "version")) != nullptr;
}

// A second start while the thread runs does nothing. The caller blocks until the thread has
// subscribed to the signals. The local mu, cv and ready stay valid for the thread because start
// does not return before ready is set, and the thread does not touch them after that.
result<> PortalHooks::start(eventFn onEvent) {
  if (p_->thread.joinable()) return {};
  TN_TRY(p_->connect());
  p_->onEvent = std::move(onEvent);
  p_->context = g_main_context_new();
  p_->loop = g_main_loop_new(p_->context, FALSE);
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  p_->thread = std::thread([this, &mu, &cv, &ready] {
    impl& p = *p_;
    // Making the context the thread's default ties the subscriptions below to this thread's loop,
    // so every signal callback runs here.
    g_main_context_push_thread_default(p.context);
    // Only the portal's own signals count: another client on the bus cannot press keys for us.
    p.subscriptions[0] = g_dbus_connection_signal_subscribe(
        p.bus, portalName, "org.freedesktop.portal.Request", "Response", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, impl::onSignal, &p, nullptr);
    p.subscriptions[1] =
        g_dbus_connection_signal_subscribe(p.bus, portalName, shortcutsIface, "Activated", portalPath,
                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, impl::onSignal, &p, nullptr);
    p.subscriptions[2] =
        g_dbus_connection_signal_subscribe(p.bus, portalName, shortcutsIface, "Deactivated", portalPath,
                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, impl::onSignal, &p, nullptr);
    {
      std::lock_guard lock(mu);
      ready = true;
    }
    cv.notify_all();
    g_main_loop_run(p.loop);
    // After the loop ends, the open session is closed and the subscriptions are dropped from this
    // same thread.
    if (!p.session.empty()) p.call(p.session.c_str(), "org.freedesktop.portal.Session", "Close", nullptr);
    for (guint s : p.subscriptions) g_dbus_connection_signal_unsubscribe(p.bus, s);
    g_main_context_pop_thread_default(p.context);
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return ready; });
  return {};
}

// Quit followed by wakeup makes the loop return even when it is idle. The join waits for the
// thread's session close and unsubscribes before the loop and context are freed.
void PortalHooks::stop() {
  if (!p_->thread.joinable()) return;
  g_main_loop_quit(p_->loop);
  g_main_context_wakeup(p_->context);
  p_->thread.join();
  g_main_loop_unref(p_->loop);
  g_main_context_unref(p_->context);
  p_->loop = nullptr;
  p_->context = nullptr;
}

// Does nothing before start. The table is copied into a heap change that GLib runs on the portal
// thread and then deletes through the destroy notify. An unchanged table causes no rebind.
void PortalHooks::bindingsChanged(const std::map<std::string, binding>& bindings) {
  if (!p_->thread.joinable()) return;
  struct change {
    impl* p;
    std::map<std::string, binding> wanted;
  };
  g_main_context_invoke_full(
      p_->context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<change*>(data);
        if (c->p->wanted != c->wanted) {
          c->p->wanted = std::move(c->wanted);
          c->p->rebind();
        }
        return G_SOURCE_REMOVE;
      },
      new change{p_.get(), bindings}, [](gpointer data) { delete static_cast<change*>(data); });
}

// ORs the modifier flags of every held shortcut, so a held CTRL+ALT+x together with a held SHIFT+y
// reports all three.
KeyState::modifiers PortalHooks::held() const {
  std::lock_guard lock(p_->mu);
  modifiers m;
  for (const auto& [id, b] : p_->active) {
    m.ctrl = m.ctrl || b.ctrl;
    m.alt = m.alt || b.alt;
    m.shift = m.shift || b.shift;
  }
  return m;
}

// True only for a keyboard query (mouse 0) whose code matches a held shortcut, so any mouse query
// gives false.
bool PortalHooks::isDown(std::uint32_t vk, int mouse) const {
  std::lock_guard lock(p_->mu);
  for (const auto& [id, b] : p_->active)
    if (mouse == 0 && b.vk == vk) return true;
  return false;
}

}  // namespace talvorn
