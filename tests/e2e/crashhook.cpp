// Test helper, loaded into the program with LD_PRELOAD: faults raised inside the program's own
// handling of a page message, on the UI thread, so that the crash path meets them where real ones
// happen. It stands in front of two library functions the program calls there:
// - jsc_value_to_string (the bridge reads each page message with it): a message holding
//   "crashhook:heap" frees a block twice, which glibc reports with "double free or corruption (!prev)"
//   and an abort while it holds the arena's lock; "crashhook:stack" recurses until the stack is gone,
//   saying on the error output when it is 1000 frames deep.
// - g_app_info_launch_default_for_uri (the desktop opens addresses with it, from bound functions):
//   an address holding "crashhook-throw" throws a C++ exception out of the bound function, saying so
//   on the error output first.
// What they say is the tests' proof that the fault came from here, not from something else on the way.
// Only the program itself is affected, not the browser's helper processes that inherit the variable.
#include <dlfcn.h>
#include <errno.h>
#include <gio/gio.h>
#include <jsc/jsc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

bool inProgram() {
  return std::strcmp(program_invocation_short_name, "talvorn") == 0;
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Two neighbouring blocks too large for the thread cache: the first one freed twice finds its
// neighbour already marked "previous block free".
[[gnu::noinline]] void doubleFree() {
  void* volatile a = std::malloc(0x500);
  void* volatile b = std::malloc(0x500);
  std::free(a);
  std::free(a);
  std::free(b);
}

// Ends only when the stack does: a depth of 2^31 frames is never reached.
[[gnu::noinline]] int recurse(int n) {
  if (n < 0) return 0;
  volatile char frame[512];
  frame[n % sizeof frame] = static_cast<char>(n);
  if (n == 1000) std::fputs("crashhook: 1000 frames deep\n", stderr);
  return recurse(n + 1) + frame[(n + 1) % sizeof frame];
}

}  // namespace

extern "C" char* jsc_value_to_string(JSCValue* value) {
  static auto next = real<char* (*)(JSCValue*)>("jsc_value_to_string");
  char* text = next(value);
  if (text && inProgram()) {
    if (std::strstr(text, "crashhook:heap")) doubleFree();
    if (std::strstr(text, "crashhook:stack")) text[0] = static_cast<char>(recurse(0));
  }
  return text;
}

extern "C" gboolean g_app_info_launch_default_for_uri(const char* uri, GAppLaunchContext* context,
                                                      GError** error) {
  static auto next =
      real<gboolean (*)(const char*, GAppLaunchContext*, GError**)>("g_app_info_launch_default_for_uri");
  if (inProgram() && std::strstr(uri, "crashhook-throw")) {
    std::fputs("crashhook: throwing out of a bound function\n", stderr);
    throw std::runtime_error("crashhook: thrown by a bound function");
  }
  return next(uri, context, error);
}
