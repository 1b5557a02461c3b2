// Windows entry point: builds the platform objects and runs the one start routine.
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <cstdio>

#include "app/deeplink_win.h"
#include "app/fatal.h"
#include "app/instance_win.h"
#include "app/shell_win.h"
#include "app/start.h"
#include "app/version_mark.h"
#include "base/os.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/startlog.h"
#include "base/utf16_win32.h"
#include "build_config.h"
#include "capture/audio/appaudio_win.h"
#include "capture/picker/picker_win.h"
#include "capture/screen/capture_win.h"
#include "desktop/desktop_win.h"
#include "input/elevation_win.h"
#include "input/hooks_win.h"
#include "net/googlecerts.h"
#include "net/launchargs.h"
#include "net/netmode_win.h"
#include "net/transport.h"
#include "update/runtime.h"
#include "update/updater.h"
#include "webhost/webview_win.h"

// Windows entry point. It makes the UI thread a COM apartment, turns the wide command line into
// UTF-8 arguments, and builds the platform objects as locals of this frame. It then fills a
// platformPorts with those objects and with factories for the desktop, capture, audio and picker
// parts, and hands everything to startRoutine. The lambdas capture instance, proxies and args by
// reference, which holds only because these locals live until startRoutine returns.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace talvorn;
  exePath();  // the path of the file that was started, before anything can rename it
  // The UI thread is a single-threaded apartment for the browser control, from the start.
  if (HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); FAILED(hr))
    std::fprintf(stderr, "Warning: CoInitializeEx call failed: E=%08lx\n", static_cast<unsigned long>(hr));
  int argc = 0;
  // CommandLineToArgvW puts the program path in argv[0], so copying starts at 1. The array is a
  // single allocation, freed with LocalFree once the strings are copied.
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
  LocalFree(argv);
  WinHooks hooks(GetModuleHandleW(nullptr));
  WinForeground foreground;
  WinInstance instance;
  WinHostFactory hosts;
  WinShell shell;
  RegistryProxy proxies;
  platformPorts ports{instance,
                      hosts,
                      shell,
                      installFatalHandler,
                      [&proxies](const std::string& origin) {
                        if (result<> http = httpLibraryCheck(); !http)
                          startLog("http: " + http.error() + "; every request is refused");
                        // A verified fixed runtime, installed by an earlier repair, serves the browser.
                        if (auto fixed = fixedRuntimeFolder(dataDir() + "\\wv2")) {
                          // The variable is set in this process's environment, so the child
                          // processes it starts inherit the folder too.
                          setEnvVar("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", *fixed);
                          startLog("fixed webview2: " + *fixed);
                        }
                        publishBrowserArgs(origin, proxies);
                      },
                      spawnProcess,
                      exitNow,
                      [](std::chrono::milliseconds d) { Sleep(static_cast<DWORD>(d.count())); },
                      [](const std::function<bool()>& cancelled) {
                        auto keys = googleCerts(build::googleCertsURL, cancelled);
                        return keys ? *keys : std::string();  // the page takes "" for any failure
                      },
                      httpGet};

  ports.fixedRuntime = true;
  ports.version = buildVersion(versionMark).value_or(build::version);
  ports.hooks = &hooks;
  // The runas request gets the same arguments this process was started with, read from args at the
  // moment of the call.
  ports.shellRunas = [&args] { return shellRunas(exePath(), args); };
  ports.elevated = selfElevated;
  ports.foreground = &foreground;
  ports.desktop = [&instance](WebView& host, desktopEvents events) -> std::unique_ptr<DesktopPlatform> {
    auto desktop = std::make_unique<WinDesktop>(reinterpret_cast<HWND>(host.Window()),
                                                GetModuleHandleW(nullptr), std::move(events));
    // A second instance's link: taken at once, handed on through the one queue to the page.
    desktop->onCopyData = [&instance](const COPYDATASTRUCT& c) {
      // A message that readCopyData cannot read reports false back to the desktop, and no hand-off
      // takes place.
      auto link = readCopyData(c);
      if (link) instance.handOff(*link);
      return link.has_value();
    };
    return desktop;
  };
  ports.registerLinks = registerLinkScheme;
  ports.presence = platformPresencePorts;
  ports.capture = [](WebView& host) {
    const HWND own = reinterpret_cast<HWND>(host.Window());
    // The handle is read once, when the capture ports are built; the lambda returns that same
    // value on every call.
    return windowsCapturePorts(dataDir(), [own] { return own; });
  };
  ports.appAudio = [] { return std::make_unique<WinAppAudio>(settingsLang); };
  ports.picker = [](WebView& host) { return std::make_unique<WinFilePicker>(host.Window()); };
  return startRoutine(args, ports);
}
