#pragma once
// The instance lock on Windows: the named mutex "Local\TALVORN-desktop"; the running instance is
// found by its window title. Both stay within the logon session: "Local\" is the session's own
// namespace, and FindWindowW sees only the caller's desktop.
#include "app/instance.h"

namespace talvorn {

class WinInstance : public InstancePort {
 public:
  ~WinInstance() override;
  bool waitForExit(std::int64_t pid, std::chrono::milliseconds limit) override;
  void sleep(std::chrono::milliseconds d) override;
  bool acquire() override;
  bool forward(const std::string& link) override;
  // A later instance finds the window by its title and brings it forward itself.
  void serve(std::function<void(const std::string& link)>) override {}
  void stopServing() override {}

 private:
  void* mutex_ = nullptr;  // open for the life of the process
};

}  // namespace talvorn
