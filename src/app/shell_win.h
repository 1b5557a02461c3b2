#pragma once
// Message boxes and the shell's "open" on Windows.
#include "base/shell.h"

namespace talvorn {

class WinShell final : public Shell {
 public:
  void msgBox(const std::string& text) override;
  bool askYesNo(const std::string& text, const std::function<bool()>& cancelled) override;
  result<> openURL(const std::string& target) override;
};

}  // namespace talvorn
