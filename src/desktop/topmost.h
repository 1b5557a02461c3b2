#pragma once
// tnTopmost: keeps a window above all others, or releases it, by its title. Only the program's own
// windows and windows whose title carries the program's name are ever touched.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/ports.h"

namespace talvorn {

class topmost {
 public:
  // Runs a step on the UI thread after the given milliseconds, in place of sleeping in it.
  using laterFn = std::function<void(int ms, std::function<void()>)>;

  topmost(WindowList& windows, windowId mainWindow, laterFn later);

  // Answers through `done` whether a window was changed: at once when the remembered window or the
  // enumeration finds one, else after a second look 60 ms later and the foreground window.
  void set(const std::string& title, bool on, std::function<void(bool)> done);

 private:
  struct tracked {
    windowId id;
    std::uint64_t process;
  };
  bool useRemembered(const std::string& title, bool on);
  void attempt(const std::string& title, bool on, int left, std::function<void(bool)> done);
  // One look: the answer, or nothing when the next look comes later.
  std::optional<bool> step(const std::string& title, bool on, int left);
  bool eligible(const topWindow& w, const std::string& title);

  WindowList& windows_;
  const windowId main_;
  laterFn later_;
  std::mutex mu_;
  std::map<std::string, tracked> remembered_;
};

}  // namespace talvorn
