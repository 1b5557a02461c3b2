/*
 * Reports an unhandled structured exception or a std::terminate. Both go to panic, which writes a
 * panic entry with the stack trace to the start log, shows the crash message and ends the process
 * with status 0.
 */
#include <windows.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/fatal.h"
#include "app/lifecycle.h"
#include "app/shell_win.h"
#include "base/os.h"
#include "base/settings.h"
#include "base/startlog.h"
#include "base/texts.h"
#include "base/utf16_win32.h"

namespace talvorn {

namespace {

std::vector<std::string> stackTrace() {
  void* frames[62];
  // Skips the first two frames, this function's and its caller's, so the trace leaves out the
  // reporting code itself.
  USHORT n = CaptureStackBackTrace(2, 62, frames, nullptr);
  std::vector<std::string> trace;
  for (USHORT i = 0; i < n; ++i) {
    HMODULE mod = nullptr;
    wchar_t name[MAX_PATH] = L"?";
    if (GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(frames[i]), &mod))
      GetModuleFileNameW(mod, name, MAX_PATH);
    char line[64];
    // The offset is taken from the module's base. When no module is found it equals the plain
    // address, and the name stays "?".
    std::snprintf(line, sizeof line, "  #%u 0x%llx +0x%llx ", i,
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frames[i])),
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frames[i]) -
                                                  reinterpret_cast<uintptr_t>(mod)));
    trace.push_back(line + narrow(name));
  }
  return trace;
}

[[noreturn]] void panic(const std::string& error) {
  startLogPanic(error, stackTrace());
  std::string lang;
  // The crashed thread may hold the settings lock; the box then speaks English.
  if (cfgMu.try_lock()) {
    lang = cfg.Lang;
    cfgMu.unlock();
  }
  WinShell().msgBox(crashMessage(lang, error));
  ExitProcess(0);
}

LONG WINAPI onException(EXCEPTION_POINTERS* e) {
  char text[64];
  // For example, code 5 gives "exception 0x00000005".
  std::snprintf(text, sizeof text, "exception 0x%08lx", e->ExceptionRecord->ExceptionCode);
  panic(text);
}

void onTerminate() {
  panic(terminateReason());
}

}  // namespace

void installFatalHandler() {
  SetUnhandledExceptionFilter(onException);
  std::set_terminate(onTerminate);
}

}  // namespace talvorn
