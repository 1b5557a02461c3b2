#pragma once
// The instance lock on Linux: an abstract Unix-domain socket named per user and display. It vanishes with its
// process, so a killed instance never leaves a stale lock; a second instance connects to it to hand
// over its link and ask the first to come forward.
#include <functional>
#include <string>

#include "app/instance.h"

namespace talvorn {

class LinuxInstance : public InstancePort {
 public:
  // `onForward` runs on the listener thread for every hand-off, with the link (possibly empty).
  explicit LinuxInstance(std::function<void(const std::string&)> onForward);
  ~LinuxInstance() override;
  bool waitForExit(std::int64_t pid, std::chrono::milliseconds limit) override;
  void sleep(std::chrono::milliseconds d) override;
  bool acquire() override;
  bool forward(const std::string& link) override;

 private:
  std::function<void(const std::string&)> onForward_;
  int listener_ = -1;
};

}  // namespace talvorn
