#pragma once
// The start routine, and the platform objects it is given.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/lifecycle.h"
#include "base/result.h"
#include "build_config.h"
#include "capture/module.h"
#include "desktop/module.h"
#include "page/watchdog.h"
#include "presence/presence.h"

namespace talvorn {

class AppAudioSource;
class FilePicker;
class ForegroundProcesses;
class HostFactory;
class InputHooks;
class InstancePort;
class Shell;

// What the start routine needs of the platform; the entry points build the real ones, the unit
// tests fakes.
struct platformPorts {
  InstancePort& instance;
  HostFactory& hosts;
  Shell& shell;
  // The process's crash reporting (the fatal-error handler).
  std::function<void()> installFatalHandler;
  // Composes and publishes the browser arguments for the origin, setting up the shared transport.
  std::function<void(const std::string& origin)> publishBrowserArgs;
  // How the program restarts itself and ends at once.
  lifecycle::spawnFn spawn;
  lifecycle::exitFn exit;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Fetches Google's public signing keys (tnGoogleCerts).
  std::function<std::string(const std::function<bool()>& cancelled)> googleCerts;
  // One GET through the shared transport (the health check).
  httpGetFn httpGet;
  // Whether the browser runtime can be a fixed version the program downloads (Windows).
  bool fixedRuntime = false;
  // The running program's version.
  std::string version = build::version;
  // How long a loaded page has to report ready; shorter only in test builds.
  std::chrono::milliseconds readyWait = readyLimit;
  // The session's global input; none: the page's hotkeys stay inside the page.
  InputHooks* hooks = nullptr;
  // Starts an elevated copy of the program, true when it was started. None where the platform has
  // nothing to elevate to (on X11 the hooks already see every window of the session).
  std::function<bool()> shellRunas = nullptr;
  // Whether this process runs elevated; none: never.
  std::function<bool()> elevated = nullptr;
  // Where the hooks miss input to elevated windows: the foreground's processes, watched for them.
  ForegroundProcesses* foreground = nullptr;
  // The desktop's tray, notifications and window behaviour; none: the window stays as the host made
  // it and closing it ends the program.
  DesktopModule::PlatformFn desktop = nullptr;
  // The processes, input idle time and music player the presence loop looks at; none: no presence.
  std::function<presencePorts()> presence = nullptr;
  // Screen and window capture's sources, encoder process and tool; none: the page cannot capture.
  CaptureModule::PlatformFn capture = nullptr;
  // One program's sound (needs the desktop's windows); none: the page cannot capture it.
  std::function<std::unique_ptr<AppAudioSource>()> appAudio = nullptr;
  // The open-file dialog, owned by the window; none: the page cannot pick files.
  std::function<std::unique_ptr<FilePicker>(WebView& host)> picker = nullptr;
  // Makes this executable the user's handler of the program's links; runs off the UI thread.
  std::function<result<>()> registerLinks = nullptr;
};

// Runs on the main thread, which becomes the UI thread, until the window is gone. `args` excludes
// the program name. Every ordinary way out returns 0.
int startRoutine(const std::vector<std::string>& args, platformPorts& ports);

}  // namespace talvorn
