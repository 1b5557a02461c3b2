// Linux entry point: builds the platform objects and runs the one start routine.
#include <cstdlib>

#include "app/instance_linux.h"
#include "app/lifecycle.h"
#include "app/start.h"
#include "webhost/webview.h"

int main(int argc, char** argv) {
  using namespace talvorn;
  // A crashed instance starts us only to show its crash box.
  if (const char* crash = std::getenv("TALVORN_CRASH_TEXT")) {
    std::string error = crash;
    unsetenv("TALVORN_CRASH_TEXT");
    showCrashBox(error);
    return 0;
  }
  LinuxInstance instance([](const std::string&) {
    if (WebView* w = host.load()) w->Dispatch([] { windowShow(mainWindow.load()); });
  });
  return startRoutine(std::vector<std::string>(argv + 1, argv + argc), instance);
}
