#pragma once
// Start with the desktop session (Windows: the Run value; Linux: an XDG autostart entry).
#include <memory>
#include <string>

#include "base/result.h"

namespace talvorn {

// The command the autostart entry runs: the quoted executable path, then " --tray".
std::string autostartCommand(const std::string& exe);

class Autostart {
 public:
  virtual ~Autostart() = default;
  // Whether the entry exists.
  virtual bool on() = 0;
  // Creates or deletes it.
  virtual result<> set(bool on) = 0;
};

// The platform's entry for the running executable.
std::unique_ptr<Autostart> platformAutostart();

}  // namespace talvorn
