// Test helper: a program that runs until it is ended, under whatever name the test copied it to; with
// an argument, it shows nothing but owns a top-level window with that title.
#include <windows.h>

#include <shellapi.h>

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc < 2) {
    Sleep(INFINITE);
    return 0;
  }
  if (!CreateWindowExW(0, L"STATIC", argv[1], WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                       GetModuleHandleW(nullptr), nullptr))
    return 1;
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
  return 0;
}
