#pragma once
// Xlib ends the process on an X error unless a handler takes it, and requests about other clients'
// windows fail whenever such a window goes away in between. Those requests run inside an
// xErrorScope: errors on its connection from its thread are kept for it, all others go on to the
// handler that was there before (GTK's).
#include <X11/Xlib.h>

namespace talvorn {

class xErrorScope {
 public:
  explicit xErrorScope(Display* d);
  ~xErrorScope();
  xErrorScope(const xErrorScope&) = delete;
  xErrorScope& operator=(const xErrorScope&) = delete;

  // Waits for the replies to what was sent so far; whether any of them was an error.
  bool failed();

 private:
  Display* d_;
  Display* outer_;
  int outerCode_;
};

}  // namespace talvorn
