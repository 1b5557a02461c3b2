#include "app/lifecycle.h"

#include <exception>
#include <thread>

#include "app/os.h"
#include "app/settings.h"
#include "app/texts.h"
#include "webhost/webview.h"

namespace talvorn {

std::atomic<bool> quitting{false};
std::atomic<bool> streaming{false};
std::string lastCrash;
std::atomic<WebView*> host{nullptr};
std::atomic<WindowHandle> mainWindow{0};

namespace {
std::thread::id uiThread;
}

void setUIThread() {
  uiThread = std::this_thread::get_id();
}
bool onUIThread() {
  return std::this_thread::get_id() == uiThread;
}

void quit() {
  quitting = true;
  WebView* w = host.load();
  if (!w) return;
  if (onUIThread())
    windowDestroy(mainWindow.load());
  else
    w->Dispatch([] { windowDestroy(mainWindow.load()); });
}

std::string terminateReason() {
  std::exception_ptr e = std::current_exception();
  if (!e) return "terminate called without an active exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

void showCrashBox(const std::string& error) {
  loadCfg();
  std::string lang;
  {
    std::lock_guard lock(cfgMu);
    lang = cfg.Lang;
  }
  msgBox(crashMessage(lang, error));
}

}  // namespace talvorn
