#pragma once
// Notifications on Linux desktops through the session bus's notification server. Used on the UI
// thread; nothing waits for the server. One notification at a time is with the server; of those that
// come meanwhile, only the newest waits to follow it.
#include <functional>
#include <memory>
#include <string>

#include "desktop/ports.h"

namespace talvorn {

class LinuxNotifier final : public Notifier {
 public:
  explicit LinuxNotifier(std::function<void(const std::string&)> log);
  ~LinuxNotifier() override;
  LinuxNotifier(const LinuxNotifier&) = delete;
  LinuxNotifier& operator=(const LinuxNotifier&) = delete;

  void notify(const std::string& title, const std::string& text) override;

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

}  // namespace talvorn
