/*
 * Installs keep once as the X error handler; a scope marks its display thread-locally, saving the
 * outer scope's, and keep records that display's first error code, passing others on.
 */
#include "base/xerrors_linux.h"

#include <mutex>

namespace talvorn {
namespace {

XErrorHandler previous = nullptr;
thread_local Display* trapped = nullptr;
thread_local int trappedCode = 0;

int keep(Display* d, XErrorEvent* e) {
  if (d == trapped) {
    if (!trappedCode) trappedCode = e->error_code;
    return 0;
  }
  return previous ? previous(d, e) : 0;
}

}  // namespace

xErrorScope::xErrorScope(Display* d) : d_(d), outer_(trapped), outerCode_(trappedCode) {
  static std::once_flag once;
  std::call_once(once, [] { previous = XSetErrorHandler(keep); });
  XSync(d_, False);  // errors of earlier requests are not this scope's
  trapped = d_;
  trappedCode = 0;
}

xErrorScope::~xErrorScope() {
  // Syncing first lets errors of this scope's requests arrive while they are still trapped.
  XSync(d_, False);
  trapped = outer_;
  trappedCode = outerCode_;
}

bool xErrorScope::failed() {
  XSync(d_, False);
  return trappedCode != 0;
}

}  // namespace talvorn
