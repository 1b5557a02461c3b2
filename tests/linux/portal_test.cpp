// Global shortcuts through a desktop portal of the test's own, on a private session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "input/hotkeys.h"
#include "input/portal_linux.h"

namespace talvorn {
namespace {

using namespace std::chrono_literals;

// A dbus-daemon of the test's own, stopped with it.
class privateBus {
 public:
  // Starts a dbus-daemon whose standard output is the pipe, so `--print-address=1` writes the bus
  // address there; the parent reads it in one go and trims the trailing newlines. If exec fails
  // the child exits with 127 without writing, the read sees end of file, and the address stays
  // empty, which the tests check before going on.
  privateBus() {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
      _exit(127);
    }
    // Closing the parent's copy of the write end lets the read return 0 when the child ends
    // without printing, instead of blocking for ever.
    close(out[1]);
    char buf[512];
    ssize_t n = read(out[0], buf, sizeof buf - 1);
    close(out[0]);
    if (n > 0) address_.assign(buf, static_cast<size_t>(n));
    while (!address_.empty() && address_.back() == '\n') address_.pop_back();
  }
  // The daemon runs with `--nofork`, so `pid_` is the daemon itself, and reaping it here leaves no
  // zombie behind.
  ~privateBus() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// The desktop's side: the portal's name and object, answering CreateSession and BindShortcuts with
// their Response signals, and sending Activated and Deactivated when the test says.
class fakePortal {
 public:
  // All D-Bus work runs on a thread of its own with its own main context; the constructor blocks
  // until that thread has connected, registered the object, asked for the portal's name and made
  // its loop, so `bus_`, `ctx_` and `loop_` are set before any other member is used.
  explicit fakePortal(const std::string& address) {
    thread_ = std::thread([this, address] {
      GMainContext* ctx = g_main_context_new();
      // Pushing the context as thread default makes the connection dispatch incoming calls to this
      // thread, so `method` always runs here, not on the test's thread.
      g_main_context_push_thread_default(ctx);
      bus_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      static const char xml[] =
          "<node><interface name='org.freedesktop.portal.GlobalShortcuts'>"
          "<method name='CreateSession'><arg type='a{sv}' direction='in'/><arg type='o' "
          "direction='out'/></method>"
          "<method name='BindShortcuts'><arg type='o' direction='in'/><arg type='a(sa{sv})' direction='in'/>"
          "<arg type='s' direction='in'/><arg type='a{sv}' direction='in'/><arg type='o' "
          "direction='out'/></method>"
          "<property name='version' type='u' access='read'/></interface></node>";
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
      // Method calls go to `method` with the portal as user data; any property read answers the
      // number 1, which serves the declared `version`.
      static const GDBusInterfaceVTable vt = {
          [](GDBusConnection* c, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* inv,
             gpointer self) { static_cast<fakePortal*>(self)->method(c, method, params, inv); },
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
             gpointer) -> GVariant* { return g_variant_new_uint32(1); },
          nullptr,
          {}};
      g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", info->interfaces[0], &vt,
                                        this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      // The reply to RequestName is dropped: if the name is not granted, the client under test
      // simply finds no portal.
      GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
      loop_ = g_main_loop_new(ctx, FALSE);
      ctx_ = ctx;
      {
        std::lock_guard lock(mu_);
        ready_ = true;
      }
      cv_.notify_all();
      // Runs until the destructor quits the loop; only then is the connection released on this
      // same thread.
      g_main_loop_run(loop_);
      g_object_unref(bus_);
      g_main_context_pop_thread_default(ctx);
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return ready_; });
  }
  ~fakePortal() {
    // The wakeup makes sure a loop idle in poll sees the quit; the join must come before the
    // unrefs, since the thread still uses the loop and context.
    g_main_loop_quit(loop_);
    g_main_context_wakeup(ctx_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  // Sends a broadcast signal with the session handle, the shortcut id, a timestamp of 1 and no
  // options; an empty `session` means the newest one made by CreateSession. The flush puts the
  // signal on the wire before returning, so a later wait in the test does not race it.
  void press(const std::string& id, bool down, const std::string& session = "") {
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.GlobalShortcuts",
                                  down ? "Activated" : "Deactivated",
                                  g_variant_new("(osta{sv})", (session.empty() ? session_ : session).c_str(),
                                                id.c_str(), guint64{1}, nullptr),
                                  nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }
  // The shortcuts bound last: id → preferred trigger, and how many binds there were.
  std::vector<std::pair<std::string, std::string>> waitBound(int binds) {
    // Returns after 10 s even if too few binds came, with whatever was bound last, so the caller's
    // comparison fails rather than hangs.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return binds_ >= binds; });
    return bound_;
  }
  std::string session() {
    std::lock_guard lock(mu_);
    return session_;
  }

 private:
  // Each call gets a fresh request path numbered by `requests_`; the path is returned first and
  // the Response signal is sent on it afterwards. For example, a first CreateSession gets
  // request/t/1 and session/t/1, and the BindShortcuts after it gets request/t/2.
  void method(GDBusConnection* c, const std::string& name, GVariant* params, GDBusMethodInvocation* inv) {
    const std::string request = "/org/freedesktop/portal/desktop/request/t/" + std::to_string(++requests_);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", request.c_str()));
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (name == "CreateSession") {
      std::lock_guard lock(mu_);
      session_ = "/org/freedesktop/portal/desktop/session/t/" + std::to_string(requests_);
      g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session_.c_str()));
    } else {
      GVariantIter* list = nullptr;
      const gchar* session = nullptr;
      // The parent window and options arguments are skipped; only the shortcut list is read, and
      // the session argument is not checked.
      g_variant_get(params, "(&oa(sa{sv})&s@a{sv})", &session, &list, nullptr, nullptr);
      std::vector<std::pair<std::string, std::string>> bound;
      const gchar* id = nullptr;
      GVariant* props = nullptr;
      while (g_variant_iter_loop(list, "(&s@a{sv})", &id, &props)) {
        const gchar* trigger = "";
        // A shortcut sent without a preferred trigger is recorded with an empty one.
        g_variant_lookup(props, "preferred_trigger", "&s", &trigger);
        bound.emplace_back(id, trigger);
      }
      g_variant_iter_free(list);
      std::lock_guard lock(mu_);
      bound_ = bound;
      ++binds_;
    }
    // Response code 0 means success; for BindShortcuts the results are empty.
    g_dbus_connection_emit_signal(c, nullptr, request.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", 0u, &results), nullptr);
    // Wakes `waitBound` after both session and bind count are updated.
    cv_.notify_all();
  }

  std::thread thread_;
  GDBusConnection* bus_ = nullptr;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  int requests_ = 0, binds_ = 0;
  std::string session_;
  std::vector<std::pair<std::string, std::string>> bound_;
};

// Collects the table's action events as "name down" or "name up", in the order they fire.
struct seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return events.size() >= n; });
  }
};

// A mouse button has no keyboard trigger, so its portal trigger is empty.
TEST(Portal, TriggersNameTheCombinations) {
  const std::pair<const char*, const char*> cases[] = {{"Ctrl+Shift+KeyM", "CTRL+SHIFT+m"},
                                                       {"Alt+Digit1", "ALT+1"},
                                                       {"F5", "F5"},
                                                       {"Space", "space"},
                                                       {"Mouse4", ""}};
  for (const auto& [combo, trigger] : cases) {
    auto b = parseCombo(combo, false);
    ASSERT_TRUE(b) << combo;
    EXPECT_EQ(portalTrigger(*b), trigger) << combo;
  }
}

// The page's bindings go to the desktop; its Activated and Deactivated reach the table as press and
// release of push-to-talk, held in between; a stranger's signals and an old session's are ignored.
TEST(Portal, PushToTalkHeldThroughTheDesktop) {
  privateBus bus;
  ASSERT_FALSE(bus.address().empty());
  fakePortal portal(bus.address());
  PortalHooks hooks(bus.address());
  ASSERT_TRUE(hooks.available());
  seen fired;
  hotkeyTable table(hooks, [&fired](const std::string& action, bool down) {
    std::lock_guard lock(fired.mu);
    fired.events.push_back(action + (down ? " down" : " up"));
    fired.cv.notify_all();
  });
  ASSERT_TRUE(
      hooks.start([&table](std::uint32_t vk, int mouse, bool down) { table.onInput(vk, mouse, down); }));

  // The Mouse4 binding gets no trigger, so only mute and ptt reach the desktop, in the order the
  // expected list below gives.
  table.setHotkeys(R"({"ptt":"KeyV","mute":"Ctrl+Shift+KeyM","deafen":"Mouse4"})");
  hooks.bindingsChanged(table.bindings());
  auto bound = portal.waitBound(1);
  EXPECT_EQ(bound,
            (std::vector<std::pair<std::string, std::string>>{{"mute", "CTRL+SHIFT+m"}, {"ptt", "v"}}));
  const std::string first = portal.session();

  portal.press("ptt", true);
  ASSERT_TRUE(fired.waitFor(1));
  // Push-to-talk stays down between Activated and Deactivated, with no key repeat needed.
  EXPECT_TRUE(hooks.isDown('V', 0)) << "held until the desktop says it is released";
  portal.press("ptt", false);
  portal.press("mute", true);
  ASSERT_TRUE(fired.waitFor(3));
  {
    std::lock_guard lock(fired.mu);
    EXPECT_EQ(fired.events, (std::vector<std::string>{"ptt down", "ptt up", "mute down"}));
  }
  portal.press("mute", false);

  // New bindings open a new session; the old one's signals count no more.
  table.setHotkeys(R"({"ptt":"KeyB"})");
  hooks.bindingsChanged(table.bindings());
  EXPECT_EQ(portal.waitBound(2), (std::vector<std::pair<std::string, std::string>>{{"ptt", "b"}}));
  // A signal carrying the first session's handle, which the client should no longer heed.
  portal.press("ptt", true, first);
  // Another client of the bus sends the portal's signal from the portal's path: not the portal.
  GDBusConnection* stranger = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_TRUE(stranger);
  // The same signal from another bus connection: its sender is not the owner of the portal's name.
  g_dbus_connection_emit_signal(
      stranger, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.GlobalShortcuts",
      "Activated", g_variant_new("(osta{sv})", portal.session().c_str(), "ptt", guint64{1}, nullptr),
      nullptr);
  g_dbus_connection_flush_sync(stranger, nullptr, nullptr);
  g_object_unref(stranger);
  // If either ignored signal had been taken, a fourth event would be here by now; the message
  // shows the last one.
  std::this_thread::sleep_for(300ms);  // what is accepted arrives long before this
  {
    std::lock_guard lock(fired.mu);
    EXPECT_EQ(fired.events.size(), 3u) << fired.events.back();
  }
  // The current session's signal from the real portal still gets through after the ignored ones.
  portal.press("ptt", true);
  ASSERT_TRUE(fired.waitFor(4));
  {
    std::lock_guard lock(fired.mu);
    EXPECT_EQ(fired.events.back(), "ptt down");
  }
  hooks.stop();
}

// A bus where no one owns the portal's name.
TEST(Portal, NoPortalOnTheBusIsReported) {
  privateBus bus;
  PortalHooks hooks(bus.address());
  EXPECT_FALSE(hooks.available());
}

}  // namespace
}  // namespace talvorn
