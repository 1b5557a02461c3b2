#pragma once
// The system's open-file dialog, each on a thread of its own (a single-threaded COM apartment), so
// the window's thread goes on while it is open.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "capture/picker/ports.h"

namespace talvorn {

class WinFilePicker final : public FilePicker {
 public:
  // `owner`: the window the dialogs belong to.
  explicit WinFilePicker(std::uintptr_t owner);
  // Dialogs still open are cancelled; their threads are joined.
  ~WinFilePicker() override;
  WinFilePicker(const WinFilePicker&) = delete;
  WinFilePicker& operator=(const WinFilePicker&) = delete;

  void choose(const pickRequest& request,
              std::function<void(std::optional<std::string> path)> chosen) override;

  struct dialog;

 private:
  void reap();  // under mu_: joins the threads whose dialog has closed

  std::uintptr_t owner_;
  std::mutex mu_;
  std::list<std::unique_ptr<dialog>> dialogs_;
};

}  // namespace talvorn
