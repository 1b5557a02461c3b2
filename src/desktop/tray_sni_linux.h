#pragma once
// The tray icon as a StatusNotifierItem of our own on the session bus: its bus name and object, its
// registration with the desktop's status notifier watcher (again whenever the watcher restarts), and
// whether a host is there to show it. Lives on the UI thread.
#include <gio/gio.h>

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "desktop/ports.h"
#include "desktop/tray_look_linux.h"

namespace talvorn {

class statusNotifierItem {
 public:
  // Shows `look`; a click goes to `events`; `changed` hears that whether a host shows the item may
  // have changed. `look` and `events` outlive the item.
  statusNotifierItem(trayLook& look, const desktopEvents& events, std::function<void(const std::string&)> log,
                     std::function<void()> changed)
      : look_(look), events_(events), log_(std::move(log)), changed_(std::move(changed)) {}
  ~statusNotifierItem();
  statusNotifierItem(const statusNotifierItem&) = delete;
  statusNotifierItem& operator=(const statusNotifierItem&) = delete;

  // Puts the item on `bus` under a name of its own and registers it with the watcher while there is
  // one.
  void start(GDBusConnection* bus);
  // Off the bus for good: no name, no object, no calls from the desktop any more.
  void leaveBus();

  // Registered, and a host is there to show it.
  bool shown() const { return registered_ && hostUp_; }
  // The look changed: the host is told to read the tooltip or the picture again.
  void tipChanged();
  void pictureChanged();

 private:
  struct pendingCall {
    statusNotifierItem* p;
    unsigned generation;
  };

  GVariant* pixmap(const std::string& name);
  void emit(const char* signal, GVariant* args);
  GVariant* itemProperty(const std::string& name);
  void itemCall(const std::string& method, GDBusMethodInvocation* inv);
  template <void (statusNotifierItem::*done)(GVariant*, GError*)>
  void callWatcher(const char* iface, const char* method, GVariant* args);
  void registerItem();
  void registeredDone(GVariant*, GError* err);
  void askHost();
  void hostDone(GVariant* r, GError*);
  void watcherAppeared();
  void watcherVanished();
  void hostSignal(const std::string& member);

  trayLook& look_;
  const desktopEvents& events_;
  const std::function<void(const std::string&)> log_;
  const std::function<void()> changed_;

  GDBusConnection* bus_ = nullptr;
  GCancellable* cancel_ = g_cancellable_new();
  GDBusNodeInfo* info_ = nullptr;
  guint object_ = 0, owner_ = 0, watch_ = 0, hostSignals_[2] = {};
  std::string busName_;
  // Bumped whenever the watcher comes or goes: answers from before then are stale.
  unsigned generation_ = 0;
  bool left_ = false, nameOwned_ = false, watcherUp_ = false, registered_ = false, hostUp_ = false;
  std::map<std::string, GVariant*> pixmaps_;  // every size of a picture
};

}  // namespace talvorn
