#pragma once
// How the Linux tray icon looks, whichever protocol shows it: its tooltip, the name of its picture, and
// the pictures decoded once for every size asked (implemented in tray_linux.cpp). Lives on the UI
// thread.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <map>
#include <string>
#include <utility>

namespace talvorn {

class trayLook {
 public:
  trayLook() = default;
  ~trayLook();
  trayLook(const trayLook&) = delete;
  trayLook& operator=(const trayLook&) = delete;

  // The picture `name` at `size` pixels as the tray's pictures hold it; null when there is none.
  // Owned here.
  GdkPixbuf* pixbuf(const std::string& name, int size);

  std::string tip = "TALVORN", picture = "base";

 private:
  std::map<std::pair<std::string, int>, GdkPixbuf*> pixbufs_;  // decoded once, never changed
};

}  // namespace talvorn
