// Linux entry point: builds the platform objects and runs the one start routine.
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "app/deeplink_linux.h"
#include "app/fatal.h"
#include "app/fatal_linux.h"
#include "app/instance_linux.h"
#include "app/shell_gtk.h"
#include "app/start.h"
#include "app/version_mark.h"
#include "base/os.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/startlog.h"
#include "base/texts.h"
#include "base/uithread.h"
#include "build_config.h"
#include "capture/audio/appaudio_pulse.h"
#include "capture/picker/picker_gtk.h"
#include "capture/screen/capture_linux.h"
#include "desktop/desktop_linux.h"
#include "input/hooks_x11.h"
#include "input/portal_linux.h"
#include "net/googlecerts.h"
#include "net/launchargs.h"
#include "net/netmode_linux.h"
#include "net/transport.h"
#include "update/updater.h"
#include "webhost/webview_gtk.h"

int main(int argc, char** argv) {
  using namespace talvorn;
  exePath();  // the path of the file that was started, before anything can rename it
  GtkShell shell;
  // A crashed instance starts us only to show its crash box.
  if (const char* crash = std::getenv("TALVORN_CRASH_TEXT")) {
    markUIThread();  // the box belongs to this thread, which has no loop to hand it to
    std::string error = crash;
    unsetenv("TALVORN_CRASH_TEXT");
    loadCfg();
    std::string lang;
    {
      std::lock_guard lock(cfgMu);
      lang = cfg.Lang;
    }
    shell.msgBox(crashMessage(lang, error));
    return 0;
  }
  X11Hooks hooks;  // before GTK opens its display: Xlib is used from several threads
  LinuxInstance instance;
  GtkHostFactory hosts(putFatalHandlerInFront);
  GSettingsProxy proxies;
  platformPorts ports{instance,
                      hosts,
                      shell,
                      installFatalHandler,
                      [&proxies](const std::string& origin) {
                        if (result<> http = httpLibraryCheck(); !http)
                          startLog("http: " + http.error() + "; every request is refused");
                        publishBrowserArgs(origin, proxies);
                      },
                      spawnProcess,
                      exitNow,
                      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
                      [](const std::function<bool()>& cancelled) {
                        auto keys = googleCerts(build::googleCertsURL, cancelled);
                        return keys ? *keys : std::string();  // the page takes "" for any failure
                      },
                      httpGet};

  ports.desktop = linuxDesktop;
  ports.registerLinks = registerLinkScheme;
  ports.presence = platformPresencePorts;
  ports.capture = [](WebView&) { return linuxCapturePorts(dataDir()); };
  ports.appAudio = [] { return std::make_unique<PulseAppAudio>(); };
  ports.picker = [](WebView& host) { return std::make_unique<GtkFilePicker>(host.Window()); };
  // The one raised right on Linux: running as root.
  ports.elevated = [] { return geteuid() == 0; };
  ports.version = buildVersion(versionMark).value_or(build::version);
#ifdef TALVORN_READY_WAIT_MS
  // The build the end-to-end tests use to see the watchdog act within their patience.
  ports.readyWait = std::chrono::milliseconds(TALVORN_READY_WAIT_MS);
#endif
  // On Wayland only the desktop's shortcut service sees keys typed into every window; the X11 hooks
  // see X programs' keys, which is still something where the desktop offers no such service.
  PortalHooks portal;
  ports.hooks =
      PortalHooks::waylandSession() && portal.available() ? static_cast<InputHooks*>(&portal) : &hooks;
  return startRoutine(std::vector<std::string>(argv + 1, argv + argc), ports);
}
