/*
 * Implements ProgramControl. quit marks the process as ending and destroys the host window on the
 * UI thread. restartSelf starts a new copy of the executable with --restart and this pid, then
 * ends this process through the injected exit function. terminateReason turns the exception in
 * flight during termination into text.
 */
#include "app/lifecycle.h"

#include <exception>

#include "base/startlog.h"
#include "base/uithread.h"
#include "webhost/webview.h"

namespace talvorn {

lifecycle::lifecycle(std::string exe, std::int64_t pid, spawnFn spawn, exitFn exit)
    : exe_(std::move(exe)), pid_(pid), spawn_(std::move(spawn)), exit_(std::move(exit)) {}

void lifecycle::setHost(WebView* w) {
  host_ = w;
}

void lifecycle::quit() {
  quitting_ = true;
  WebView* w = host_.load();
  if (!w) return;
  // Destroy must run on the UI thread: it is called directly there and posted through Dispatch
  // otherwise. With no host set yet, only the flag changes.
  if (onUIThread())
    w->Destroy();
  else
    w->Dispatch([w] { w->Destroy(); });
}

result<> lifecycle::restartSelf(const std::vector<std::string>& extraArgs) {
  startLog("restart");
  if (exe_.empty()) {
    startLog("restart failed: the program's path is unknown");
    return fail("the program's path is unknown");
  }
  std::vector<std::string> args{"--restart", std::to_string(pid_)};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  if (auto started = spawn_(exe_, args); !started) {
    startLog("restart failed: " + started.error());
    return started;
  }
  // Reached only after the spawn succeeded. Because exit_ must not return, the empty result below
  // is never seen by a caller.
  exit_(0);
  return {};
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

}  // namespace talvorn
