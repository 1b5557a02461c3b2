#pragma once
// Reading other clients' window properties. Callers wrap these in an xErrorScope: the window may go
// away at any moment.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <string>
#include <vector>

namespace talvorn {

inline Atom xAtom(Display* d, const char* name) {
  return XInternAtom(d, name, False);
}

// One property as a vector of `T` (8- and 32-bit items come back as char and long); empty when absent
// or of another type. At most `limit` 32-bit units are read.
template <class T>
std::vector<T> xProperty(Display* d, Window w, Atom name, Atom type, long limit) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<T> out;
  if (XGetWindowProperty(d, w, name, 0, limit, False, type, &actual, &format, &count, &after, &data) !=
          Success ||
      !data)
    return out;
  if (actual == type && format == int(sizeof(T) == 1 ? 8 : 32))
    out.assign(reinterpret_cast<T*>(data), reinterpret_cast<T*>(data) + count);
  XFree(data);
  return out;
}

// The window's title as valid UTF-8: _NET_WM_NAME, else the legacy WM_NAME. Long titles are cut
// (other programs' text), at worst inside a character, which becomes U+FFFD.
std::string xWindowTitle(Display* d, Window w);

}  // namespace talvorn
