#pragma once
// The instance lock on Linux: flock() on a file in a folder only this user can enter ($XDG_RUNTIME_DIR,
// else a 0700 folder of ours in the user's cache folder), named per display. The kernel drops the lock with
// its process, so a killed instance never leaves a stale lock. Next to it, a Unix socket takes a second
// instance's link; both ends check the other's uid, and each hand-off has one overall deadline.
#include <functional>
#include <string>
#include <thread>

#include "app/instance.h"

namespace talvorn {

class LinuxInstance : public InstancePort {
 public:
  LinuxInstance() = default;
  ~LinuxInstance() override;
  LinuxInstance(const LinuxInstance&) = delete;
  LinuxInstance& operator=(const LinuxInstance&) = delete;
  bool waitForExit(std::int64_t pid, std::chrono::milliseconds limit) override;
  void sleep(std::chrono::milliseconds d) override;
  // Also true when not even the user's own cache folder gives a private folder (or the lock file there is
  // not one): then this process runs without a lock, and says so in the start log.
  bool acquire() override;
  bool forward(const std::string& link) override;
  void serve(forwardFn onForward) override;
  void stopServing() override;

 private:
  int lock_ = -1;
  int listener_ = -1;
  std::string socketPath_;
  int wake_[2] = {-1, -1};  // written by stopServing to end the listener's poll
  std::thread thread_;
};

// The longest link handed over; a longer one is not passed on.
inline constexpr size_t maxHandOff = 4096;
// A start-up notification id that comes with a link, and the whole message: the link, a NUL, the id.
inline constexpr size_t maxStartupId = 256;
inline constexpr size_t maxHandOffMessage = maxHandOff + 1 + maxStartupId;
// The time one connection may take at the listener, from accept to answer.
inline constexpr auto handOffDeadline = std::chrono::seconds(2);

}  // namespace talvorn
