#include "desktop/windows_x11.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>

#include "base/text.h"
#include "base/xerrors_linux.h"
#include "base/xprops_linux.h"

namespace talvorn {

X11WindowList::X11WindowList(windowId own, std::function<void(bool)> keepAbove)
    : d_(XOpenDisplay(nullptr)), own_(own), keepAbove_(std::move(keepAbove)) {}

X11WindowList::~X11WindowList() {
  if (d_) XCloseDisplay(d_);
}

std::optional<topWindow> X11WindowList::describe(Window w) {
  xErrorScope errors(d_);
  XWindowAttributes a;
  if (!XGetWindowAttributes(d_, w, &a) || errors.failed()) return std::nullopt;
  topWindow t;
  t.id = w;
  t.title = xWindowTitle(d_, w);
  if (auto pid = xProperty<long>(d_, w, xAtom(d_, "_NET_WM_PID"), XA_CARDINAL, 1); !pid.empty())
    t.process = static_cast<std::uint64_t>(pid[0]);
  // A minimised window is unmapped but still one of the desktop's windows, as on Windows.
  const Atom hidden = xAtom(d_, "_NET_WM_STATE_HIDDEN");
  const auto states = xProperty<long>(d_, w, xAtom(d_, "_NET_WM_STATE"), XA_ATOM, 64);
  t.visible = a.map_state == IsViewable ||
              std::find(states.begin(), states.end(), static_cast<long>(hidden)) != states.end();
  XClassHint hint{};
  if (XGetClassHint(d_, w, &hint)) {
    if (hint.res_class) t.windowClass = validUTF8(hint.res_class);
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  if (errors.failed()) return std::nullopt;  // it went away while we read it
  return t;
}

std::vector<topWindow> X11WindowList::windows() {
  std::lock_guard lock(mu_);
  std::vector<topWindow> out;
  if (!d_) return out;
  auto list =
      xProperty<long>(d_, DefaultRootWindow(d_), xAtom(d_, "_NET_CLIENT_LIST_STACKING"), XA_WINDOW, 1 << 16);
  // Bottom to top in the property; the port lists the topmost first.
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (auto w = describe(static_cast<Window>(*it))) out.push_back(std::move(*w));
  return out;
}

std::optional<topWindow> X11WindowList::find(windowId id) {
  std::lock_guard lock(mu_);
  if (!d_) return std::nullopt;
  // Only windows the window manager manages: an id may be reused by any client's inner window.
  auto list = xProperty<long>(d_, DefaultRootWindow(d_), xAtom(d_, "_NET_CLIENT_LIST"), XA_WINDOW, 1 << 16);
  if (std::find(list.begin(), list.end(), static_cast<long>(id)) == list.end()) return std::nullopt;
  return describe(static_cast<Window>(id));
}

std::optional<windowId> X11WindowList::foreground() {
  std::lock_guard lock(mu_);
  if (!d_) return std::nullopt;
  auto active = xProperty<long>(d_, DefaultRootWindow(d_), xAtom(d_, "_NET_ACTIVE_WINDOW"), XA_WINDOW, 1);
  if (active.empty() || active[0] == 0) return std::nullopt;
  return static_cast<windowId>(active[0]);
}

std::uint64_t X11WindowList::ownProcess() {
  return static_cast<std::uint64_t>(getpid());
}

void X11WindowList::setAbove(windowId id, bool on) {
  if (id == own_ && keepAbove_) return keepAbove_(on);
  std::lock_guard lock(mu_);
  if (!d_) return;
  // The window manager keeps a client's state: ask it, as a pager would.
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = static_cast<Window>(id);
  e.xclient.message_type = xAtom(d_, "_NET_WM_STATE");
  e.xclient.format = 32;
  e.xclient.data.l[0] = on ? 1 : 0;  // _NET_WM_STATE_ADD / _REMOVE
  e.xclient.data.l[1] = static_cast<long>(xAtom(d_, "_NET_WM_STATE_ABOVE"));
  e.xclient.data.l[2] = 0;
  e.xclient.data.l[3] = 2;  // source: a pager
  xErrorScope errors(d_);
  XSendEvent(d_, DefaultRootWindow(d_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d_);
}

}  // namespace talvorn
