// Windows entry point: builds the platform objects and runs the one start routine.
#include <windows.h>

#include <shellapi.h>

#include "app/instance_win.h"
#include "app/start.h"
#include "app/utf16_win32.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace talvorn;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
  LocalFree(argv);
  WinInstance instance;
  return startRoutine(args, instance);
}
