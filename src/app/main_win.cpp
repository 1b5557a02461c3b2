// Windows entry point: builds the platform objects and runs the one start routine.
#include <windows.h>

#include <shellapi.h>

#include "app/fatal.h"
#include "app/instance_win.h"
#include "app/shell_win.h"
#include "app/start.h"
#include "base/os.h"
#include "base/utf16_win32.h"
#include "build_config.h"
#include "net/googlecerts.h"
#include "net/launchargs.h"
#include "webhost/webview_win.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace talvorn;
  exePath();  // the path of the file that was started, before anything can rename it
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
  LocalFree(argv);
  WinInstance instance;
  WinHostFactory hosts;
  WinShell shell;
  platformPorts ports{instance,
                      hosts,
                      shell,
                      installFatalHandler,
                      publishBrowserArgs,
                      spawnProcess,
                      exitNow,
                      [](std::chrono::milliseconds d) { Sleep(static_cast<DWORD>(d.count())); },
                      [] { return googleCerts(build::googleCertsURL); }};
  return startRoutine(args, ports);
}
