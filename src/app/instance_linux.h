#pragma once
// The instance lock on Linux: an abstract Unix-domain socket named per user and display. It vanishes with its
// process, so a killed instance never leaves a stale lock; a second instance connects to it to hand
// over its link and ask the first to come forward.
#include <functional>
#include <string>
#include <thread>

#include "app/instance.h"

namespace talvorn {

class LinuxInstance : public InstancePort {
 public:
  LinuxInstance() = default;
  ~LinuxInstance() override;
  bool waitForExit(std::int64_t pid, std::chrono::milliseconds limit) override;
  void sleep(std::chrono::milliseconds d) override;
  bool acquire() override;
  bool forward(const std::string& link) override;
  void serve(std::function<void(const std::string& link)> onForward) override;
  void stopServing() override;

 private:
  int listener_ = -1;
  std::thread thread_;
};

}  // namespace talvorn
