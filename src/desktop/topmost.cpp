#include "desktop/topmost.h"

#include <vector>

namespace talvorn {

topmost::topmost(WindowList& windows, windowId mainWindow, laterFn later)
    : windows_(windows), main_(mainWindow), later_(std::move(later)) {}

bool topmost::eligible(const topWindow& w, const std::string& title) {
  if (w.title.empty() || w.title.find(title) == std::string::npos) return false;
  return w.process == windows_.ownProcess() || w.title.find("TALVORN") != std::string::npos;
}

void topmost::set(const std::string& title, bool on, std::function<void(bool)> done) {
  {
    std::lock_guard lock(mu_);
    auto it = remembered_.find(title);
    if (it != remembered_.end()) {
      // A closed window's id can come back on an unrelated window: it must still be the same
      // process's window and still pass the title rule.
      auto w = windows_.find(it->second.id);
      if (w && w->process == it->second.process && eligible(*w, title)) {
        windows_.setAbove(w->id, on);
        if (!on) remembered_.erase(it);
        done(true);
        return;
      }
      remembered_.erase(it);
    }
  }
  attempt(title, on, 2, std::move(done));
}

void topmost::attempt(const std::string& title, bool on, int left, std::function<void(bool)> done) {
  {
    std::lock_guard lock(mu_);
    if (left > 0) {
      std::vector<topWindow> found;
      for (auto& w : windows_.windows())
        if (eligible(w, title)) found.push_back(w);
      if (!found.empty()) {
        for (auto& w : found) windows_.setAbove(w.id, on);
        remembered_[title] = {found.front().id, found.front().process};
        done(true);
        return;
      }
    } else {
      // The foreground window obeys the same rule as the enumeration, title aside: the page may
      // name a window that has no title yet, but never another program's window.
      auto fg = windows_.foreground();
      std::optional<topWindow> w;
      if (fg && *fg != main_) w = windows_.find(*fg);
      const bool ownOrNamed =
          w && (w->process == windows_.ownProcess() || w->title.find("TALVORN") != std::string::npos);
      if (!ownOrNamed) {
        done(false);
        return;
      }
      windows_.setAbove(w->id, on);
      if (on)
        remembered_[title] = {w->id, w->process};
      else
        remembered_.erase(title);
      done(true);
      return;
    }
  }
  later_(60, [this, title, on, left, done = std::move(done)]() mutable {
    attempt(title, on, left - 1, std::move(done));
  });
}

}  // namespace talvorn
