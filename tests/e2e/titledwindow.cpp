// A top-level window of another program for the tests: titled with its first argument, filled with the
// colour of the optional second (hexadecimal RGB, white by default), carrying its process id as window
// managers expect, until it is killed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  const unsigned long colour = argc == 3 ? std::strtoul(argv[2], nullptr, 16) : 0xffffff;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 50, 50, 400, 300, 0, 0, colour);
  XStoreName(d, w, argv[1]);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<unsigned char*>(argv[1]), int(std::strlen(argv[1])));
  long pid = getpid();
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XMapWindow(d, w);
  XSync(d, False);
  std::printf("%lu\n", w);
  std::fflush(stdout);
  for (XEvent e;;) XNextEvent(d, &e);
}
