#pragma once
// What the program asks of the desktop shell. One implementation per platform, a fake in the tests.
#include <string>

#include "base/result.h"

namespace talvorn {

class Shell {
 public:
  virtual ~Shell() = default;
  // Error message box, caption "TALVORN", right-aligned right-to-left text, OK only; returns when
  // the user has closed it. Never from the UI thread while its loop runs: a worker may call it.
  virtual void msgBox(const std::string& text) = 0;
  // Opens a web address or a folder with the desktop's default handler; fails when the desktop
  // did not take it.
  virtual result<> openURL(const std::string& target) = 0;
};

}  // namespace talvorn
