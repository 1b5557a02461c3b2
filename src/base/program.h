#pragma once
// What the rest of the program may ask of the running program as a whole. The application core
// implements it; subsystems receive it, so none of them reaches up into the start routine.
#include <string>
#include <vector>

#include "base/result.h"

namespace talvorn {

class ProgramControl {
 public:
  virtual ~ProgramControl() = default;
  // Orderly end from any thread: the window is destroyed on the UI thread and the loop returns.
  virtual void quit() = 0;
  // Whether the program is ending (quit was asked for); from any thread.
  virtual bool quitting() const = 0;
  // Logs "restart", starts a new instance with "--restart <this pid>" and `extraArgs`, and ends
  // this process at once with status 0. Returns only when the new instance could not be started:
  // the caller goes on running, so the user is never left with nothing.
  virtual result<> restartSelf(const std::vector<std::string>& extraArgs = {}) = 0;
};

}  // namespace talvorn
