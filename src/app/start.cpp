#include "app/start.h"

#include <atomic>
#include <optional>
#include <utility>

#include "app/audio_session.h"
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
#include "input/hooks.h"
#include "net/certpin.h"
#include "net/origin.h"
#include "page/config.h"
#include "page/functions.h"
#include "update/crypto.h"
#include "update/runtime.h"
#include "update/updater.h"
#include "webhost/trust.h"
#include "webhost/webview.h"

namespace talvorn {
namespace {

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

constexpr const char* emptyPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head>"
    "<body style=\"margin:0;background:#0d0b16\"></body></html>";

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

}  // namespace

int startRoutine(const std::vector<std::string>& args, platformPorts& ports) {
  markUIThread();
  std::string lastCrash = prevCrash();
  startLogRunStart("start " + ports.version + " args=" + joined(logArgs(args)));
  ports.installFatalHandler();

  const commandLine cl = parseCommandLine(args);
  if (!singleInstance(cl, ports.instance)) {
    startLog("another instance is running -> exit");
    return 0;
  }
  loadCfg();
  carryOverSafeMode();
  const std::string data = dataDir();
  startLog("cfg loaded, data=" + data);

  bool runAsAdmin;
  {
    std::lock_guard lock(cfgMu);
    runAsAdmin = cfg.RunAsAdmin;
  }
  if (runAsAdmin && !ports.shellRunas) {
    startLog("runAsAdmin ignored: nothing to elevate to on this desktop");
  } else if (runAsAdmin && !(ports.elevated && ports.elevated()) && ports.shellRunas()) {
    startLog("relaunched elevated -> exit");
    return 0;
  }

  // Settings saves asked for by the transport's certificate check run here, off the request.
  worker saver;
  setPinSaver([&saver] { saver.post([] { (void)saveCfg(); }); });
  struct unsetSaver {
    ~unsetSaver() { setPinSaver(nullptr); }
  } saverGuard;

  std::atomic<bool> streaming{false};

  bool startInTray = false;
  for (const auto& a : args) {
    if (a == "--tray") startInTray = true;
    if (a == "--clearcache") clearCache(u8str(u8path(data) / "EBWebView"), ports.sleep);
  }

  const std::string origin = serverURL(args, originFault);
  ports.publishBrowserArgs(origin);

  // The trust check compares with the origin in force for the run, never with the disk.
  textCell currentServer;
  currentServer.set(origin);

  lifecycle life(exePath(), processId(), ports.spawn, ports.exit);

  HostOptions options;
  options.DevToolsEnabled = false;
  options.DataPath = data;
  options.AutoFocus = true;
  options.Title = "TALVORN";
  options.Width = 1320;
  options.Height = 820;
  options.IconResource = 1;
  options.CenterOnScreen = true;
  options.KeepVisible = [&streaming] { return streaming.load(); };
  options.AllowSource = [&currentServer](const std::string& address) {
    return servicePage(address, currentServer.get());
  };
  options.Refused = [&currentServer](const std::string& address) {
    (void)trustedPage(address, currentServer.get());  // writes the blocked-call line
  };
  // Opening the system's browser starts a program: off the UI thread. Declared before the window,
  // which calls it, so it outlives the window.
  worker outside;
  options.OpenOutside = [&outside, &ports](const std::string& address) {
    (void)outside.post([&ports, address] {
      if (auto opened = ports.shell.openURL(address); !opened) startLog("open outside: " + opened.error());
    });
  };
  // An end asked for from outside takes the same way as the program's own quit.
  options.EndRequested = [&life](const std::string& signal) {
    startLog(signal + " -> quit");
    life.quit();
  };
  auto made = ports.hosts.create(options);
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

  // Every way out from here stops what uses the window, then destroys it, also when a step throws.
  struct destroyOnExit {
    std::unique_ptr<WebView>& w;
    lifecycle& life;
    ~destroyOnExit() {
      life.setHost(nullptr);
      w->Destroy();
    }
  } guard{w, life};
  startLog("webview created");
  life.setHost(w.get());
  WebView* host = w.get();
  w->SetSize(420, 600, HintMinimum);
  // Scripts for the page from any thread only queue: nothing waits for the page. They reach the
  // service's document only, whichever document is on screen when they arrive.
  const auto evalLater = [host](const std::string& script) {
    host->Dispatch([host, script] { host->Emit(script); });
  };
  // For what one page call asked for: that page, and no later document, hears the outcome.
  const auto callerEval = [host] {
    return std::function<void(const std::string&)>(
        [host, document = host->Document()](const std::string& script) {
          host->Dispatch([host, document, script] { host->EmitTo(document, script); });
        });
  };
  const auto fireHotkey = [evalLater](const std::string& action, bool down) {
    evalLater(hotkeyScript(action, down));
  };

  // Declared after the guard: the tray and the placement workers go before the window.
  std::optional<desktopSession> desktop;
  if (ports.desktop) {
    desktop.emplace(ports.desktop, *w, life, fireHotkey, [&streaming] { return streaming.load(); });
    desktop->start();
  }
  // A link reaches the page through the dispatch queue, so links arrive in the order they came.
  deepLinks links(
      [host, &desktop](const std::string& startupId) {
        host->Dispatch(
            [host, &desktop, startupId] { desktop ? desktop->showMain(startupId) : host->Show(); });
      },
      evalLater);
  links.setPending(cl.link);
  ports.instance.serve(
      [&links](const std::string& link, const std::string& startupId) { links.got(link, startupId); });
  // Hand-offs stop before the links and the window they reach go.
  struct stopServingFirst {
    InstancePort& instance;
    ~stopServingFirst() { instance.stopServing(); }
  } servingGuard{ports.instance};

  // Declared after the guard: the hooks and their watchdog stop before the window dies.
  std::optional<globalInput> input;
  if (ports.hooks) {
    input.emplace(*ports.hooks, fireHotkey);
    if (auto installed = input->install(); !installed) startLog("hooks: " + installed.error());
    if (ports.foreground && !(ports.elevated && ports.elevated()))
      input->watchElevation(*ports.foreground, static_cast<std::uint32_t>(processId()), evalLater);
  }
  startLog("tray+hooks ok");

  // Declared after the guard, so it stops (dropping what has not started) before the window dies.
  worker waits;
  pageContext page{ports.shell,       [&lastCrash] { return std::exchange(lastCrash, std::string()); },
                   streaming,         currentServer,
                   ports.googleCerts, waits};
  steadyWaitClock clock;
  loadWatchdog watchdog(
      {[get = ports.httpGet](const std::string& o, const std::function<bool()>& cancelled) {
         return reachable(get, o, cancelled);
       },
       [host](std::string html) { host->Dispatch([host, html = std::move(html)] { host->SetHtml(html); }); },
       [host](std::string address) {
         host->Dispatch([host, address = std::move(address)] { host->Navigate(address); });
       },
       life, currentServer, clock, ports.readyWait});
  std::optional<ed25519Key> key = ed25519KeyFrom(build::updateKey);
  if (!*build::updateKey)
    startLog("no update key in this build: self-update, runtime repair and tool downloads are off");
  else if (!key)
    startLog("update key is not valid: self-update, runtime repair and tool downloads are off");
  updater updates({ports.httpGet, [&currentServer] { return currentServer.get(); }, ports.shell, life,
                   exePath(), ports.version, key,
                   [] {
                     return std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                         .count();
                   }});
  pageFunctions functions = pageOwnFunctions(page);
  functions.push_back(provide("tnTakeLink", [&links] { return links.take(); }));
  std::optional<presenceLoop> presence;
  if (ports.presence) presence.emplace(ports.presence(), evalLater, startLog);
  std::optional<configPorts> config;
  if (desktop) {
    for (auto& f : desktop->functions()) functions.push_back(std::move(f));
    config.emplace(configPorts{desktop->autostart(), currentServer, ports.version,
                               [&presence] { return presence ? presence->currentGame() : std::string(); },
                               [&ports] { return ports.elevated && ports.elevated(); },
                               [&desktop] { desktop->refreshTip(); },
                               [&presence] {
                                 if (presence) (void)presence->wake();
                               },
                               [&watchdog] { watchdog.loadNewServer(); }, startLog});
    for (auto& f : configFunctions(*config)) functions.push_back(std::move(f));
  }
  // The loopback servers outlive the sessions that publish to them.
  captureServer captureStreams;
  audioServer audioStreams;
  // Only the service's document on screen may read the streams, not a page elsewhere that learns an
  // address. Asked on the servers' threads: the host keeps the origin under its own lock.
  for (loopbackServer* server :
       {static_cast<loopbackServer*>(&captureStreams), static_cast<loopbackServer*>(&audioStreams)})
    server->allowOrigin([host](const std::string& origin) {
      const std::string trusted = host->TrustedOrigin();
      return !trusted.empty() && origin == trusted;
    });
  std::optional<captureSession> capture;
  if (ports.capture) {
    capture.emplace(
        ports.capture(*w), captureStreams, ports.httpGet, [origin] { return origin; }, key);
    for (auto& f : capture->functions()) functions.push_back(std::move(f));
  }
  std::optional<audioSession> audio;
  if (ports.appAudio || ports.picker) {
    audio.emplace(audioStreams, captureStreams, desktop ? &desktop->windows() : nullptr,
                  ports.appAudio ? ports.appAudio() : nullptr, ports.picker ? ports.picker(*w) : nullptr,
                  callerEval);
    for (auto& f : audio->functions()) functions.push_back(std::move(f));
  }
  // A new document: what the previous page started ends with it, and a service page hears at once
  // what it would otherwise hear only at the next change.
  w->OnDocument([&capture, &audio, &presence](bool trusted) {
    if (capture) capture->pageGone();
    if (audio) audio->pageGone();
    if (trusted && presence) presence->resend();
  });
  struct forgetDocuments {
    WebView& w;
    ~forgetDocuments() { w.OnDocument(nullptr); }
  } documentsGuard{*w};
  if (ports.registerLinks)
    (void)waits.post([&ports] {
      if (auto registered = ports.registerLinks(); !registered) startLog("links: " + registered.error());
    });
  for (auto& f : watchdogFunctions(watchdog, life)) functions.push_back(std::move(f));
  functions.push_back(provide("tnSetHotkeys", [&input](const std::string& text) {
    if (input) input->setHotkeys(text);
  }));
  // The elevation prompt may stay open long: it is asked for off the UI thread.
  functions.push_back(provide("tnRunAsAdmin", [&ports, &waits, &life](reply r) {
    if (!ports.shellRunas) return r.resolve(false);
    (void)waits.post([&ports, &life, r] {
      const bool started = ports.shellRunas();
      r.resolve(started);
      if (!started) return;
      ports.sleep(std::chrono::milliseconds(300));  // the page gets its answer before the window goes
      life.quit();
    });
  }));
  // A check can take minutes with its download: the Promise waits, the window does not.
  functions.push_back(provide("tnCheckUpdate", [&updates](reply r) {
    updates.checkForPage([r](const std::string& outcome) { r.resolve(outcome); });
  }));
  functions.push_back(provide("tnUpdAsked", [&updates] { updates.asked(); }));
  runtimeRepair repair({ports.httpGet, [&currentServer] { return currentServer.get(); }, life,
                        u8str(u8path(data) / "wv2"), key, ports.fixedRuntime});
  functions.push_back(provide("tnFixWebView", [&repair] { return repair.start(); }));
  functions.push_back(provide("tnFixWebViewState", [&repair] { return repair.state(); }));
  // The updater starts among the bindings, at its place in the table.
  if (auto bound = bindTable(*w, functions, functionTable.front(), "tnUpdAsked"); !bound)
    startLog("bind failed: " + bound.error());
  updates.start();
  if (auto bound = bindTable(*w, functions, "tnOpenData", functionTable.back()); !bound)
    startLog("bind failed: " + bound.error());

  bool startMin;
  {
    std::lock_guard lock(cfgMu);
    startMin = cfg.StartMin;
  }
  if (startInTray || startMin) w->Hide();
  w->SetHtml(emptyPage);
  watchdog.start();
  if (presence) presence->start();

  startLog("window ready, running");
  w->Run();
  startLog("exit");
  return 0;
}

}  // namespace talvorn
