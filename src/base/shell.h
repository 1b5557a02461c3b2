#pragma once
// What the program asks of the desktop shell. One implementation per platform, a fake in the tests.
#include <functional>
#include <string>

#include "base/result.h"

namespace talvorn {

class Shell {
 public:
  virtual ~Shell() = default;
  // Error message box, caption "TALVORN", right-aligned right-to-left text, OK only; returns when
  // the user has closed it. Never from the UI thread while its loop runs: a worker may call it.
  virtual void msgBox(const std::string& text) = 0;
  // Question box, caption "TALVORN", Yes and No, above other windows, right-to-left reading; true
  // for Yes. Waits for the answer, so only a worker calls it; when `cancelled` turns true first, the
  // box goes away and the answer is No.
  virtual bool askYesNo(const std::string& text, const std::function<bool()>& cancelled) = 0;
  // Opens a web address or a folder with the desktop's default handler; fails when the desktop
  // did not take it.
  virtual result<> openURL(const std::string& target) = 0;
};

}  // namespace talvorn
