#pragma once
// How the process lives and ends: restart, quit and the fatal-error handler.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/program.h"
#include "base/result.h"

namespace talvorn {

class WebView;

class lifecycle final : public ProgramControl {
 public:
  using spawnFn = std::function<result<>(const std::string& exe, const std::vector<std::string>& args)>;
  using exitFn = std::function<void(int status)>;

  // `exe` is the executable's path taken at start; `exit` must not return.
  lifecycle(std::string exe, std::int64_t pid, spawnFn spawn, exitFn exit);

  // The host window that quit destroys; set on the UI thread once it exists, cleared before it dies.
  void setHost(WebView* w);
  void quit() override;
  bool quitting() const override { return quitting_; }
  result<> restartSelf(const std::vector<std::string>& extraArgs = {}) override;

 private:
  std::string exe_;
  std::int64_t pid_;
  spawnFn spawn_;
  exitFn exit_;
  std::atomic<bool> quitting_{false};
  std::atomic<WebView*> host_{nullptr};
};

// The text of the exception that is ending the process, for the "PANIC: " entry.
std::string terminateReason();

}  // namespace talvorn
