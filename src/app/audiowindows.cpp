/*
 * Adapts a WindowList to the AudioWindows interface that application audio uses. Each call
 * forwards to the list, and every topWindow it yields is copied into an audioWindow; the adapter
 * holds only a reference, so the list must outlive it.
 */
#include "app/audiowindows.h"

namespace talvorn {
namespace {

class desktopWindows final : public AudioWindows {
 public:
  explicit desktopWindows(WindowList& w) : w_(w) {}
  std::vector<audioWindow> windows() override {
    std::vector<audioWindow> out;
    for (const topWindow& t : w_.windows()) out.push_back(of(t));
    return out;
  }
  std::optional<audioWindow> find(std::uint64_t id) override {
    if (auto t = w_.find(id)) return of(*t);
    return std::nullopt;
  }
  std::uint64_t ownProcess() override { return w_.ownProcess(); }

 private:
  // Copies id, title, process and visibility in the order of audioWindow's fields.
  static audioWindow of(const topWindow& t) { return {t.id, t.title, t.process, t.visible}; }
  WindowList& w_;
};

}  // namespace

std::unique_ptr<AudioWindows> audioWindowsOf(WindowList& windows) {
  return std::make_unique<desktopWindows>(windows);
}

}  // namespace talvorn
