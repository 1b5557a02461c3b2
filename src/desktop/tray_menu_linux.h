#pragma once
// The tray's menu over the dbusmenu protocol: an object on the session bus that the StatusNotifierItem
// names as its menu, from which the host reads the items and to which it sends the clicks. Lives on
// the UI thread.
#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/ports.h"

namespace talvorn {

inline constexpr const char* menuPath = "/MenuBar";

// Whether the item shows a check mark, set or not.
bool checkable(menuId id);

class dbusMenu {
 public:
  // `events` gives the items and takes the choices; it outlives the menu.
  explicit dbusMenu(const desktopEvents& events) : events_(events) {}
  ~dbusMenu();
  dbusMenu(const dbusMenu&) = delete;
  dbusMenu& operator=(const dbusMenu&) = delete;

  // Puts the menu's object on `bus`.
  void start(GDBusConnection* bus);
  // Off the bus for good: no calls from the desktop any more.
  void leaveBus();

  // Reads the menu as it stands; a change is announced with a new revision. True when it changed.
  bool refreshMenu();
  // Whether the menu was read since the start: only then does a change need announcing.
  bool menuBuilt() const { return menuBuilt_; }

 private:
  void emit(const char* signal, GVariant* args);
  int idOf(size_t index) const;
  long find(int id);
  GVariant* properties(size_t index, const std::vector<std::string>& names);
  GVariant* layout(size_t index, bool children, const std::vector<std::string>& names);
  static std::vector<std::string> strings(GVariant* as);
  std::optional<menuId> clicked(long index, const char* event);
  void menuCall(const std::string& method, GVariant* params, GDBusMethodInvocation* inv);
  static GVariant* menuProperty(const std::string& name);

  const desktopEvents& events_;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint object_ = 0;
  bool left_ = false;

  std::vector<menuItem> menu_;
  bool menuBuilt_ = false;
  guint32 revision_ = 0;
};

}  // namespace talvorn
