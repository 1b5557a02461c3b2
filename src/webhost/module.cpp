#include "webhost/module.h"

namespace talvorn {

PageFunctions RunParts::functions() const {
  PageFunctions all;
  for (Module* m : modules_) m->addFunctions(all);
  return all;
}

void RunParts::start() const {
  for (Module* m : modules_) m->start();
}

void RunParts::documentChanged(bool trusted) const {
  for (Module* m : modules_) m->documentChanged(trusted);
}

void RunParts::end() {
  while (!parts_.empty()) {
    // Taken off the list first, so that a part that throws is not ended twice.
    part last = std::move(parts_.back());
    parts_.pop_back();
    if (last.module) {
      std::erase(modules_, last.module.get());
      last.module->stop();
    } else {
      last.undo();
    }
  }
}

}  // namespace talvorn
