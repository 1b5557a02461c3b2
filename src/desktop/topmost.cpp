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
  if (useRemembered(title, on))
    done(true);
  else
    attempt(title, on, 2, std::move(done));
}

bool topmost::useRemembered(const std::string& title, bool on) {
  std::lock_guard lock(mu_);
  auto it = remembered_.find(title);
  if (it == remembered_.end()) return false;
  // A closed window's id can come back on an unrelated window: it must still be the same process's
  // window and still pass the title rule.
  auto w = windows_.find(it->second.id);
  if (!w || w->process != it->second.process || !eligible(*w, title)) {
    remembered_.erase(it);
    return false;
  }
  windows_.setAbove(w->id, on);
  if (!on) remembered_.erase(it);
  return true;
}

void topmost::attempt(const std::string& title, bool on, int left, std::function<void(bool)> done) {
  // The answer goes out after the lock is released: the caller may act on it at once.
  if (auto answer = step(title, on, left)) return done(*answer);
  later_(60, [this, title, on, left, done = std::move(done)]() mutable {
    attempt(title, on, left - 1, std::move(done));
  });
}

std::optional<bool> topmost::step(const std::string& title, bool on, int left) {
  std::lock_guard lock(mu_);
  if (left > 0) {
    std::vector<topWindow> found;
    for (auto& w : windows_.windows())
      if (eligible(w, title)) found.push_back(w);
    if (found.empty()) return std::nullopt;
    for (auto& w : found) windows_.setAbove(w.id, on);
    remembered_[title] = {found.front().id, found.front().process};
    return true;
  }
  // The foreground window obeys the same rule as the enumeration, title aside: the page may name a
  // window that has no title yet, but never another program's window.
  auto fg = windows_.foreground();
  std::optional<topWindow> w;
  if (fg && *fg != main_) w = windows_.find(*fg);
  if (!w || (w->process != windows_.ownProcess() && w->title.find("TALVORN") == std::string::npos))
    return false;
  windows_.setAbove(w->id, on);
  if (on)
    remembered_[title] = {w->id, w->process};
  else
    remembered_.erase(title);
  return true;
}

}  // namespace talvorn
