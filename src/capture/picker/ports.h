#pragma once
// What the file picker needs of the system: the open-file dialog.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace talvorn {

// One pair of the dialog's filters: a name and its patterns ("*.mp3"; "*.*" for every file).
struct fileFilter {
  std::string name;
  std::vector<std::string> patterns;
};

struct pickRequest {
  std::string title;
  std::vector<fileFilter> filters;  // the first is selected when the dialog opens
};

// The system's open-file dialog. Called on the UI thread; returns at once, and the chosen path (or
// nothing for a cancel or a failure of the dialog) reaches `chosen` later, exactly once, from any
// thread.
class FilePicker {
 public:
  virtual ~FilePicker() = default;
  virtual void choose(const pickRequest& request,
                      std::function<void(std::optional<std::string> path)> chosen) = 0;
};

}  // namespace talvorn
