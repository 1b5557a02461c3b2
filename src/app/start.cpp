/*
 * Runs the program from start to exit. It keeps to one instance, loads the settings and may
 * relaunch elevated. It then builds the web window and the run's modules around it and blocks in
 * the window's loop. The platform is reached only through platformPorts, and its empty optional
 * members leave their modules out. Modules share one RunContext whose script functions queue onto
 * the window's thread. State shared with the window and modules, such as the current server and
 * the streaming flag, lives on this function's stack, so every user of it ends before the routine
 * returns.
 */
#include "app/start.h"

#include <atomic>
#include <optional>
#include <utility>

#include "app/audiowindows.h"
#include "app/cache.h"
#include "app/cmdline.h"
#include "app/deeplink.h"
#include "app/instance.h"
#include "base/fspath.h"
#include "base/os.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/shell.h"
#include "base/startlog.h"
#include "base/texts.h"
#include "base/uithread.h"
#include "base/worker.h"
#include "build_config.h"
#include "capture/audio/module.h"
#include "input/module.h"
#include "net/certpin.h"
#include "net/origin.h"
#include "page/module.h"
#include "presence/module.h"
#include "update/crypto.h"
#include "update/module.h"
#include "webhost/module.h"
#include "webhost/trust.h"
#include "webhost/webview.h"

namespace talvorn {
namespace {

// Joins with single spaces for the start log without quoting, so an argument containing spaces
// reads as two.
std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

// The document set before the first real page: an empty body in the window's background colour.
constexpr const char* emptyPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head>"
    "<body style=\"margin:0;background:#0d0b16\"></body></html>";

// closed also falls through to the runtime-missing text, but the caller returns on closed before
// asking for a message.
std::string hostFailureMessage(hostFailure why, const std::string& lang) {
  switch (why) {
    case hostFailure::noDisplay:
      return noDisplayMessage(lang);
    case hostFailure::engineFailed:
      return engineFailedMessage(lang);
    case hostFailure::runtimeMissing:
    case hostFailure::closed:
      break;
  }
  return runtimeMissingMessage(lang);
}

// The window's settings, and how it treats documents and addresses outside the service.
HostOptions windowOptions(const std::string& data, const std::atomic<bool>& streaming,
                          const textCell& currentServer, worker& outside, Shell& shell, lifecycle& life) {
  HostOptions options;
  options.DevToolsEnabled = false;
  options.DataPath = data;
  options.AutoFocus = true;
  options.Title = "TALVORN";
  options.Width = 1320;
  options.Height = 820;
  options.IconResource = 1;
  options.CenterOnScreen = true;
  // KeepVisible follows the same streaming flag that PageModule is given.
  options.KeepVisible = [&streaming] { return streaming.load(); };
  // Both checks read the current server at each call, not the origin captured at start.
  options.AllowSource = [&currentServer](const std::string& address) {
    return servicePage(address, currentServer.get());
  };
  options.Refused = [&currentServer](const std::string& address) {
    (void)trustedPage(address, currentServer.get());  // writes the blocked-call line
  };
  // Opening the system's browser starts a program: off the UI thread.
  options.OpenOutside = [&outside, &shell](const std::string& address) {
    (void)outside.post([&shell, address] {
      if (auto opened = shell.openURL(address); !opened) startLog("open outside: " + opened.error());
    });
  };
  // An end asked for from outside takes the same way as the program's own quit.
  options.EndRequested = [&life](const std::string& signal) {
    startLog(signal + " -> quit");
    life.quit();
  };
  return options;
}

// The capture tool is signed as updates are, with the same key; without a key nothing can be shown
// signed, so no tool is downloaded.
signatureCheck toolSignatureCheck(const std::optional<ed25519Key>& key) {
  if (!key) return nullptr;
  return [key](std::string_view signature, std::string_view digest) {
    return signatureValid(key, signature, digest);
  };
}

std::optional<ed25519Key> updateKey() {
  // An empty key text and one that fails to parse both give no key, but they are logged
  // differently.
  std::optional<ed25519Key> key = ed25519KeyFrom(build::updateKey);
  if (!*build::updateKey)
    startLog("no update key in this build: self-update, runtime repair and tool downloads are off");
  else if (!key)
    startLog("update key is not valid: self-update, runtime repair and tool downloads are off");
  return key;
}

// Reads one bool member of the shared settings under cfgMu, for example
// settingOn(&settings::StartMin).
bool settingOn(bool settings::*field) {
  std::lock_guard lock(cfgMu);
  return cfg.*field;
}

}  // namespace

int startRoutine(const std::vector<std::string>& args, platformPorts& ports) {
  markUIThread();
  // Read before this run's log is started, and handed to the page once through takeLastCrash,
  // which empties it.
  std::string lastCrash = prevCrash();
  startLogRunStart("start " + ports.version + " args=" + joined(logArgs(args)));
  ports.installFatalHandler();

  const commandLine cl = parseCommandLine(args);
  // A second start hands off to the running instance and leaves with 0 before the settings are
  // loaded.
  if (!singleInstance(cl, ports.instance)) {
    startLog("another instance is running -> exit");
    return 0;
  }
  loadCfg();
  carryOverSafeMode();
  const std::string data = dataDir();
  startLog("cfg loaded, data=" + data);

  // Exits only when a runas hook exists, the process is not elevated yet, and the elevated copy
  // was started; if starting fails, this copy runs on unelevated.
  if (settingOn(&settings::RunAsAdmin)) {
    if (!ports.shellRunas) {
      startLog("runAsAdmin ignored: nothing to elevate to on this desktop");
    } else if (!(ports.elevated && ports.elevated()) && ports.shellRunas()) {
      startLog("relaunched elevated -> exit");
      return 0;
    }
  }

  // Settings saves asked for by the transport's certificate check run here, off the request.
  worker saver;
  // The saver lives on this stack. The guard is declared after it, so it is destroyed first and
  // clears the hook before the worker goes away.
  setPinSaver([&saver] { saver.post([] { (void)saveCfg(); }); });
  struct unsetSaver {
    ~unsetSaver() { setPinSaver(nullptr); }
  } saverGuard;

  bool startInTray = false;
  // Flags are scanned from the raw arguments; --clearcache empties the browser's EBWebView folder
  // before any window exists.
  for (const auto& a : args) {
    if (a == "--tray") startInTray = true;
    if (a == "--clearcache") clearCache(u8str(u8path(data) / "EBWebView"), ports.sleep);
  }
  // publishBrowserArgs gets the origin before the host is created, so the browser starts with
  // arguments for it.
  const std::string origin = serverURL(args, originFault);
  ports.publishBrowserArgs(origin);
  // The trust check compares with the origin in force for the run, never with the disk.
  textCell currentServer;
  currentServer.set(origin);
  std::atomic<bool> streaming{false};
  lifecycle life(exePath(), processId(), ports.spawn, ports.exit);

  worker outside;  // the window calls it, so it outlives the window
  auto made = ports.hosts.create(windowOptions(data, streaming, currentServer, outside, ports.shell, life));
  // On failure there is no window. closed ends silently; any other failure explains itself in a
  // box, and a missing runtime also opens its download page.
  if (auto* why = std::get_if<hostFailure>(&made)) {
    if (*why == hostFailure::closed) {
      startLog("window closed before the browser was ready");
      return 0;
    }
    startLog("browser control not created");
    ports.shell.msgBox(hostFailureMessage(*why, settingsLang()));
    if (*why == hostFailure::runtimeMissing) (void)ports.shell.openURL(build::runtimeDownloadURL);
    return 0;
  }
  std::unique_ptr<WebView> w = std::move(std::get<std::unique_ptr<WebView>>(made));
  WebView& host = *w;

  // Every way out from here ends the run's parts in reverse order, the window last, also when a step
  // throws.
  RunParts run;
  // Registered first, so it runs last: the lifecycle forgets the host before the window is
  // destroyed.
  run.onEnd([&] {
    life.setHost(nullptr);
    host.Destroy();
  });
  startLog("webview created");
  life.setHost(&host);
  host.SetSize(420, 600, HintMinimum);

  // Scripts for the page from any thread only queue: nothing waits for the page.
  const RunContext context{
      host, life,
      [&host](const std::string& script) { host.Dispatch([&host, script] { host.Emit(script); }); },
      [&host] {
        // Each call pins the document current at that moment, so a task started for one page sends
        // its scripts to that page with EmitTo.
        return ScriptFn([&host, document = host.Document()](const std::string& script) {
          host.Dispatch([&host, document, script] { host.EmitTo(document, script); });
        });
      }};
  // Hotkeys from the desktop module and from the input hooks reach the page as the same script.
  const auto fire = [emit = context.emit](const std::string& action, bool down) {
    emit(hotkeyScript(action, down));
  };
  const std::optional<ed25519Key> key = updateKey();

  // Stays null without a desktop port; later lambdas capture the pointer as it is here.
  DesktopModule* desktop = nullptr;
  if (ports.desktop)
    desktop = &run.add<DesktopModule>(
        context, DesktopModule::Deps{.makePlatform = ports.desktop,
                                     .fire = fire,
                                     .keepVisible = [&streaming] { return streaming.load(); }});
  run.add<LinksModule>(context, LinksModule::Deps{.instance = ports.instance,
                                                  .pending = cl.link,
                                                  .showMain =
                                                      [desktop, &host](const std::string& startupId) {
                                                        // Without a desktop module, a link only shows the
                                                        // window.
                                                        desktop ? desktop->showMain(startupId) : host.Show();
                                                      },
                                                  .registerLinks = ports.registerLinks});
  run.add<InputModule>(context, InputModule::Deps{.hooks = ports.hooks,
                                                  .fire = fire,
                                                  .foreground = ports.foreground,
                                                  .ownProcess = static_cast<std::uint32_t>(processId()),
                                                  .elevated = ports.elevated,
                                                  .runElevated = ports.shellRunas,
                                                  .sleep = ports.sleep});
  PresenceModule* presence = ports.presence ? &run.add<PresenceModule>(context, ports.presence()) : nullptr;
  run.add<PageModule>(
      context, PageModule::Deps{
                   .shell = ports.shell,
                   .takeLastCrash = [&lastCrash] { return std::exchange(lastCrash, std::string()); },
                   .streaming = streaming,
                   .currentServer = currentServer,
                   .googleCerts = ports.googleCerts,
                   .get = ports.httpGet,
                   .readyWait = ports.readyWait,
                   .version = ports.version,
                   .autostart = desktop ? &desktop->autostart() : nullptr,
                   .currentGame = [presence] { return presence ? presence->currentGame() : std::string(); },
                   .elevated = [&ports] { return ports.elevated && ports.elevated(); },
                   .refreshTip = [desktop] { desktop->refreshTip(); },
                   .wakePresence =
                       [presence] {
                         if (presence) presence->wake();
                       },
               });
  // Read at each call, so update checks follow the current server.
  const auto server = [&currentServer] { return currentServer.get(); };
  run.add<UpdateModule>(context, UpdateModule::Deps{.get = ports.httpGet,
                                                    .server = server,
                                                    .shell = ports.shell,
                                                    .exe = exePath(),
                                                    .version = ports.version,
                                                    .key = key,
                                                    .runtimeFolder = u8str(u8path(data) / "wv2"),
                                                    .fixedRuntime = ports.fixedRuntime});
  // Always added; capture and audio both use its capture stream, and audio also uses its audio
  // stream.
  auto& streams = run.add<StreamServers>(context);
  if (ports.capture)
    run.add<CaptureModule>(context, CaptureModule::Deps{.makePlatform = ports.capture,
                                                        .streams = streams.capture,
                                                        .get = ports.httpGet,
                                                        .origin = [origin] { return origin; },
                                                        .signedTool = toolSignatureCheck(key)});
  // Added if either port exists; the window list is passed only when both the desktop module and
  // the app audio port exist.
  if (ports.appAudio || ports.picker)
    run.add<AudioModule>(
        context,
        AudioModule::Deps{.audio = streams.audio,
                          .files = streams.capture,
                          .windows = desktop && ports.appAudio ? audioWindowsOf(desktop->windows()) : nullptr,
                          .source = ports.appAudio ? ports.appAudio() : nullptr,
                          .picker = ports.picker ? ports.picker(host) : nullptr});

  // Registered after the modules, so at the end it is removed before any module ends.
  host.OnDocument([&run](bool trusted) { run.documentChanged(trusted); });
  run.onEnd([&host] { host.OnDocument(nullptr); });
  // A failed bind is only logged; the window still opens.
  if (auto bound = bindTable(host, run.functions()); !bound) startLog("bind failed: " + bound.error());
  // Hidden before the first page is set when started with --tray or with the start-minimised
  // setting.
  if (startInTray || settingOn(&settings::StartMin)) host.Hide();
  host.SetHtml(emptyPage);
  // The first load attempt starts with the modules, from the empty page.
  run.start();
  startLog("tray+hooks ok");
  startLog("window ready, running");
  // Blocks until the window's loop ends; run then ends the modules and destroys the window.
  host.Run();
  startLog("exit");
  return 0;
}

}  // namespace talvorn
