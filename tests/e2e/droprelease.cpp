// Test helper, loaded into the program with LD_PRELOAD: the program's X connections never deliver a
// raw key release, as when the hooks miss one. The focused client still gets its keys.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <dlfcn.h>
#include <errno.h>

#include <cstring>

extern "C" int XNextEvent(Display* d, XEvent* ev) {
  static const auto next = reinterpret_cast<int (*)(Display*, XEvent*)>(dlsym(RTLD_NEXT, "XNextEvent"));
  const int r = next(d, ev);
  if (ev->type == GenericEvent && ev->xcookie.evtype == XI_RawKeyRelease &&
      std::strcmp(program_invocation_short_name, "talvorn") == 0)
    ev->type = 0;  // no event type: read and ignored
  return r;
}
