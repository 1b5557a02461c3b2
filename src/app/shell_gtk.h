#pragma once
// Message boxes and the desktop's default handlers on GTK.
#include "base/shell.h"

namespace talvorn {

class GtkShell final : public Shell {
 public:
  void msgBox(const std::string& text) override;
  bool askYesNo(const std::string& text, const std::function<bool()>& cancelled) override;
  result<> openURL(const std::string& target) override;
};

}  // namespace talvorn
