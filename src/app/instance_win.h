#pragma once
// The instance lock on Windows: the named mutex "Local\TALVORN-desktop"; the running instance is
// found by its window, which must belong to a process of this program. Both stay within the logon
// session: "Local\" is the session's own namespace, and window searches see only the caller's desktop.
#include <functional>
#include <mutex>

#include "app/instance.h"

namespace talvorn {

class WinInstance : public InstancePort {
 public:
  ~WinInstance() override;
  bool waitForExit(std::int64_t pid, std::chrono::milliseconds limit) override;
  void sleep(std::chrono::milliseconds d) override;
  bool acquire() override;
  bool forward(const std::string& link) override;
  // Hand-offs arrive as window messages: the window procedure gives each to `handOff`.
  void serve(forwardFn onForward) override;
  void stopServing() override;
  // On the UI thread, with a link read from a hand-off message.
  void handOff(const std::string& link);

 private:
  void* mutex_ = nullptr;  // open for the life of the process
  std::mutex mu_;
  forwardFn onForward_;
};

}  // namespace talvorn
