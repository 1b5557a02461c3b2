#pragma once
// The open-file dialog of GTK (the desktop portal's where there is one), shown without waiting.
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "capture/picker/ports.h"

namespace talvorn {

class GtkFilePicker final : public FilePicker {
 public:
  // `window`: the GtkWindow the dialogs belong to.
  explicit GtkFilePicker(std::uintptr_t window);
  // Dialogs still open are closed; their answers are dropped.
  ~GtkFilePicker() override;
  void choose(const pickRequest& request,
              std::function<void(std::optional<std::string> path)> chosen) override;

  struct open;
  // A dialog answered: it is let go.
  void closed(open* o);

 private:
  std::uintptr_t window_;
  std::list<std::unique_ptr<open>> open_;  // the dialogs showing now
};

// A pattern matched in any letter case, as GTK's own patterns match case by case: "*.mp3" gives
// "*.[mM][pP]3"; "*.*" means every file, "*".
std::string anyCasePattern(const std::string& pattern);

}  // namespace talvorn
