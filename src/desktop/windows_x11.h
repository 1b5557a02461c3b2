#pragma once
// The desktop's top-level windows as the window manager lists them (EWMH), on a connection of its
// own so that any thread may ask.
#include <X11/Xlib.h>

#include <functional>
#include <mutex>

#include "desktop/ports.h"

namespace talvorn {

class X11WindowList final : public WindowList {
 public:
  // `keepAbove` changes the program's own window `own` the way its toolkit does; other windows are
  // asked of the window manager.
  X11WindowList(windowId own, std::function<void(bool)> keepAbove);
  ~X11WindowList() override;
  X11WindowList(const X11WindowList&) = delete;
  X11WindowList& operator=(const X11WindowList&) = delete;

  std::vector<topWindow> windows() override;
  std::optional<topWindow> find(windowId id) override;
  std::optional<windowId> foreground() override;
  std::uint64_t ownProcess() override;
  void setAbove(windowId id, bool on) override;

 private:
  std::optional<topWindow> describe(Window w);  // under mu_

  std::mutex mu_;
  Display* d_ = nullptr;
  windowId own_;
  std::function<void(bool)> keepAbove_;
};

}  // namespace talvorn
