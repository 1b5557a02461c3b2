#pragma once
// One instance per user, and the hand-over from an ending instance to its successor.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "app/cmdline.h"

namespace talvorn {

// What the protocol needs of the OS (instance_linux.cpp, instance_win.cpp; a fake in the tests).
class InstancePort {
 public:
  virtual ~InstancePort() = default;
  // Waits for the process to end, at most `limit`; false when it cannot be opened for waiting.
  virtual bool waitForExit(std::int64_t pid, std::chrono::milliseconds limit) = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;
  // Creates the per-user instance lock; true when it was new (this process is the instance), which
  // then keeps it for its whole life.
  virtual bool acquire() = 0;
  // Hands the link (possibly empty) to the running instance and brings its window forward; false
  // when no running instance's window was found.
  virtual bool forward(const std::string& link) = 0;
  // What a later instance hands over: its link (possibly empty) and the desktop's start-up
  // notification id it was launched with (possibly empty).
  using forwardFn = std::function<void(const std::string& link, const std::string& startupId)>;
  // Once the window exists: takes hand-offs from later instances; `onForward` runs on a listener
  // thread (Windows: the UI thread) with each.
  virtual void serve(forwardFn onForward) = 0;
  // Stops taking hand-offs; when it returns, `onForward` is not running and never runs again.
  virtual void stopServing() = 0;
};

inline constexpr auto restartWaitLimit = std::chrono::seconds(20);
inline constexpr auto restartPause = std::chrono::milliseconds(1500);
inline constexpr auto acquireRetryDelay = std::chrono::milliseconds(150);
inline constexpr int acquireRetries = 100;

// True when this process may run.
bool singleInstance(const commandLine& cl, InstancePort& port);

}  // namespace talvorn
