#include "webhost/module.h"

namespace talvorn {

PageFunctions RunParts::functions() const {
  PageFunctions all;
  for (const part& p : parts_)
    if (p.module) p.module->addFunctions(all);
  return all;
}

void RunParts::start() const {
  for (const part& p : parts_)
    if (p.module) p.module->start();
}

void RunParts::documentChanged(bool trusted) const {
  for (const part& p : parts_)
    if (p.module) p.module->documentChanged(trusted);
}

void RunParts::end() {
  while (!parts_.empty()) {
    // Taken off the list first, so that a part that throws is not ended twice.
    part last = std::move(parts_.back());
    parts_.pop_back();
    if (last.module)
      last.module->stop();
    else
      last.undo();
  }
}

}  // namespace talvorn
