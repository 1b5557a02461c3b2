#pragma once
// The desktop's side of the tray for tests and benchmarks: a private session bus, a status notifier
// watcher and a notification server, each answering on a thread of its own the way a desktop does.
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvorn::trayfakes {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// A dbus-daemon of the caller's own, stopped with it.
class privateBus {
 public:
  // With --print-address=1 the daemon writes its address to descriptor 1, which dup2 points at the
  // pipe. If pipe fails, pid_ stays -1 and the address stays empty, so callers check
  // address().empty().
  privateBus() {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
      _exit(127);
    }
    close(out[1]);
    char buf[512];
    // One read of at most 511 bytes takes the address; a count of zero or less leaves address_
    // empty.
    ssize_t n = read(out[0], buf, sizeof buf - 1);
    close(out[0]);
    if (n > 0) address_.assign(buf, static_cast<size_t>(n));
    while (!address_.empty() && address_.back() == '\n') address_.pop_back();
  }
  ~privateBus() {
    // pid_ is still -1 when pipe failed, and there is no daemon to stop.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

inline GDBusConnection* connect(const std::string& address) {
  // An address alone gives a bare connection; these flags make it authenticate as a client and
  // register with the bus, which gives it a unique name so that it can call RequestName.
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// One object with one interface under a well-known name, served on a thread and main context of
// its own. Subclasses answer the calls and record under `mu`; their constructor calls `start` and
// their destructor `stop`, so that the thread sees only a whole object.
class busService {
 public:
  virtual ~busService() = default;

  void start(const std::string& address, const std::string& name, const std::string& path, const char* xml) {
    name_ = name;
    // address and path are copied into the lambda because start's reference parameters may be gone
    // once the thread runs; xml points at a static string.
    thread_ = std::thread([this, address, path, xml] {
      ctx_ = g_main_context_new();
      // The context is pushed as the thread default before connecting and registering, so the
      // object's method and property callbacks are dispatched on this thread.
      g_main_context_push_thread_default(ctx_);
      bus_ = connect(address);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
      // The vtable is static and shared by every service; the user data routes each call to that
      // instance's virtual method or property. The set-property slot is null, so every property is
      // read-only.
      static const GDBusInterfaceVTable vt = {
          [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* inv,
             gpointer self) { static_cast<busService*>(self)->method(sender, method, params, inv); },
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
             gpointer self) -> GVariant* { return static_cast<busService*>(self)->property(prop); },
          nullptr,
          {}};
      // Only the first interface of the XML is served, and the object exists before the name is
      // requested, so a caller that sees the name also finds the object.
      object_ = g_dbus_connection_register_object(bus_, path.c_str(), info->interfaces[0], &vt, this, nullptr,
                                                  nullptr);
      g_dbus_node_info_unref(info);
      // Hook for subclasses, run on the service thread once the object is registered and before
      // the name is taken.
      started();
      // Flags 0 ask for the name without replacing an owner; the reply is dropped unread.
      GVariant* r = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", name_.c_str(), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
      loop_ = g_main_loop_new(ctx_, FALSE);
      {
        std::lock_guard lock(mu);
        ready_ = true;
      }
      cv.notify_all();
      g_main_loop_run(loop_);
      // Runs while the connection is still open, so a subclass can drop its subscriptions on it.
      stopping();
      g_dbus_connection_unregister_object(bus_, object_);
      // Closing the connection drops the well-known name, which is how other clients see the
      // service leave.
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(ctx_);
      g_main_context_unref(ctx_);
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return ready_; });
  }

  // Leaves the bus (its name goes with the connection) and ends the thread. Called by the most
  // derived destructor, while its overrides still exist.
  void stop() {
    // Returns at once if the thread never started or was already joined.
    if (!thread_.joinable()) return;
    // The quit is queued on the service's own context, where the loop runs, rather than called
    // from this thread.
    g_main_context_invoke(
        ctx_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }

  // Waits until `done` holds under the lock.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    // done is evaluated with mu held, so it may read recorded fields directly; the result is false
    // on timeout.
    return cv.wait_for(lock, limit, done);
  }

  // Runs `f` on the service's thread.
  void onThread(std::function<void()> f) {
    // The job lives on the heap until it runs; the destroy notify frees it after it runs or if the
    // context drops it.
    auto* job = new std::function<void()>(std::move(f));
    g_main_context_invoke_full(
        ctx_, G_PRIORITY_DEFAULT,
        [](gpointer j) -> gboolean {
          (*static_cast<std::function<void()>*>(j))();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer j) { delete static_cast<std::function<void()>*>(j); });
  }

 protected:
  virtual void method(const std::string& sender, const std::string& name, GVariant* params,
                      GDBusMethodInvocation* inv) = 0;
  virtual GVariant* property(const std::string&) { return nullptr; }
  virtual void started() {}
  virtual void stopping() {}

  GDBusConnection* bus_ = nullptr;
  std::string name_;

 public:
  // Guards what a service records.
  std::mutex mu;
  std::condition_variable cv;

 private:
  std::thread thread_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  guint object_ = 0;
  // Guarded by mu, through which start's wait sees the thread's write.
  bool ready_ = false;
};

// The desktop's StatusNotifierWatcher, with or without a host. It records the items registered and
// the items' NewIcon and NewToolTip signals with the time they arrived.
class fakeWatcher final : public busService {
 public:
  struct signalSeen {
    std::string member;
    clock::time_point at;
  };

  // host_ is set before start, so property reads on the service thread see it from the first call.
  fakeWatcher(const std::string& address, bool host) : host_(host) {
    start(address, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", xml);
  }
  ~fakeWatcher() override { stop(); }

  // A host starts and says so.
  void hostAppears() {
    onThread([this] {
      {
        std::lock_guard lock(mu);
        host_ = true;
      }
      // The flag changes first, so a host that reads IsStatusNotifierHostRegistered on this signal
      // reads true. A null destination broadcasts it.
      g_dbus_connection_emit_signal(bus_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierHostRegistered", nullptr, nullptr);
    });
  }

  // Under the lock (inside waitFor) or after the thread has ended.
  std::vector<std::string> registered;
  std::vector<signalSeen> signals;

  std::vector<std::string> items() {
    std::lock_guard lock(mu);
    return registered;
  }
  size_t signalCount() {
    std::lock_guard lock(mu);
    return signals.size();
  }

 private:
  static constexpr const char* xml =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "<signal name='StatusNotifierHostRegistered'/>"
      "</interface></node>";

  void started() override {
    // Null sender and member: every signal on the item interface at /StatusNotifierItem is
    // recorded, whichever client sends it.
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, nullptr, "org.kde.StatusNotifierItem", nullptr, "/StatusNotifierItem", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant*,
           gpointer self) {
          auto* w = static_cast<fakeWatcher*>(self);
          // The time is taken before locking, so waiting for the mutex does not move it.
          const auto at = clock::now();
          {
            std::lock_guard lock(w->mu);
            w->signals.push_back({member, at});
          }
          w->cv.notify_all();
        },
        this, nullptr);
  }
  void stopping() override { g_dbus_connection_signal_unsubscribe(bus_, subscription_); }

  void method(const std::string&, const std::string& name, GVariant* params,
              GDBusMethodInvocation* inv) override {
    // Any other method, such as RegisterStatusNotifierHost, gets an empty reply and is not
    // recorded.
    if (name == "RegisterStatusNotifierItem") {
      const gchar* item = nullptr;
      g_variant_get(params, "(&s)", &item);
      {
        std::lock_guard lock(mu);
        // The borrowed string is copied; a repeated registration is recorded again.
        registered.push_back(item);
      }
      cv.notify_all();
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  GVariant* property(const std::string& name) override {
    std::lock_guard lock(mu);
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(host_);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    // Any other name, RegisteredStatusNotifierItems included, falls through to the list of
    // registered items; the pointers stay valid under the lock while the strv is built.
    std::vector<const gchar*> items;
    for (const auto& r : registered) items.push_back(r.c_str());
    return g_variant_new_strv(items.data(), static_cast<gssize>(items.size()));
  }

  bool host_;
  guint subscription_ = 0;
};

// A notification server with the capabilities it is given; records every Notify.
class fakeNotifications final : public busService {
 public:
  struct notification {
    std::string app, icon, summary, body;
    bool image = false;
    gint32 timeout = 0;
  };

  fakeNotifications(const std::string& address, std::vector<std::string> caps) : caps_(std::move(caps)) {
    start(address, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", xml);
  }
  ~fakeNotifications() override { stop(); }

  std::vector<notification> shown;  // under the lock

 private:
  static constexpr const char* xml =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "</interface></node>";

  void method(const std::string&, const std::string& name, GVariant* params,
              GDBusMethodInvocation* inv) override {
    if (name == "GetCapabilities") {
      std::vector<const gchar*> caps;
      for (const auto& c : caps_) caps.push_back(c.c_str());
      return g_dbus_method_invocation_return_value(
          inv, g_variant_new("(@as)", g_variant_new_strv(caps.data(), static_cast<gssize>(caps.size()))));
    }
    notification n;
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    GVariant* hints = nullptr;
    // The nulls skip the id and the actions; @a{sv} gives hints a reference of its own, released
    // below.
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, nullptr, &icon, &summary, &body, nullptr, &hints,
                  &n.timeout);
    n.app = app;
    n.icon = icon;
    n.summary = summary;
    n.body = body;
    // The hint counts only when it has exactly this type.
    GVariant* image = g_variant_lookup_value(hints, "image-data", G_VARIANT_TYPE("(iiibiiay)"));
    n.image = image != nullptr;
    if (image) g_variant_unref(image);
    g_variant_unref(hints);
    guint32 id = 0;
    {
      std::lock_guard lock(mu);
      shown.push_back(n);
      // Ids are 1-based positions in shown: the first Notify gets 1 and the third gets 3, so none
      // is 0.
      id = static_cast<guint32>(shown.size());
    }
    cv.notify_all();
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
  }

  std::vector<std::string> caps_;
};

}  // namespace talvorn::trayfakes
