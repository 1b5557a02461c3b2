#include "app/start.h"

#include <filesystem>
#include <thread>

#include "app/cache.h"
#include "app/fspath.h"
#include "app/lifecycle.h"
#include "app/os.h"
#include "app/paths.h"
#include "app/settings.h"
#include "app/startlog.h"
#include "app/texts.h"
#include "build_config.h"
#include "net/launchargs.h"
#include "page/functions.h"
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

std::string settingsLang() {
  std::lock_guard lock(cfgMu);
  return cfg.Lang;
}

constexpr const char* emptyPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head>"
    "<body style=\"margin:0;background:#0d0b16\"></body></html>";

}  // namespace

int startRoutine(const std::vector<std::string>& args, InstancePort& instance) {
  setUIThread();
  lastCrash = prevCrash();
  startLog("start " + std::string(build::version) + " args=" + joined(args));
  installFatalHandler();

  const commandLine cl = parseCommandLine(args);
  if (!singleInstance(cl, instance)) {
    startLog("another instance is running -> exit");
    return 0;
  }
  loadCfg();
  const std::string data = dataDir();
  startLog("cfg loaded, data=" + data);

  KeepVisible = [] { return streaming.load(); };

  bool startInTray = false;
  for (const auto& a : args) {
    if (a == "--tray") startInTray = true;
    if (a == "--clearcache")
      clearCache(u8str(u8path(data) / "EBWebView"),
                 [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  }

  const std::string origin = serverURL(args);
  publishBrowserArgs(origin);

  HostOptions options;
  options.DevToolsEnabled = false;
  options.DataPath = data;
  options.AutoFocus = true;
  options.Title = "TALVORN";
  options.Width = 1320;
  options.Height = 820;
  options.IconResource = 1;
  options.CenterOnScreen = true;
  options.AllowSource = [args](const std::string& address) { return trustedPage(address, serverURL(args)); };
  std::unique_ptr<WebView> w = NewWithOptions(options);
  if (!w) {
    msgBox(runtimeMissingMessage(settingsLang()));
    openURL(build::runtimeDownloadURL);
    return 0;
  }
  // Every way out from here destroys the window, also when a step throws.
  struct destroyOnExit {
    std::unique_ptr<WebView>& w;
    ~destroyOnExit() {
      host = nullptr;
      w->Destroy();
    }
  } guard{w};
  startLog("webview created");
  host = w.get();
  mainWindow = w->Window();

  w->SetSize(420, 600, HintMinimum);
  startLog("tray+hooks ok");

  currentServer.set(origin);
  bindFunctions(*w);

  bool startMin;
  {
    std::lock_guard lock(cfgMu);
    startMin = cfg.StartMin;
  }
  if (startInTray || startMin) windowHide(mainWindow);
  w->SetHtml(emptyPage);
  w->Navigate(currentServer.get());

  startLog("window ready, running");
  w->Run();
  startLog("exit");
  return 0;
}

}  // namespace talvorn
