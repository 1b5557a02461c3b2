#pragma once
// The capture tool as a hidden child process on Windows.
#include "capture/screen/ports.h"

namespace talvorn {

// Starts `exe` hidden (no window, no console), standard input from NUL and standard output and error
// to pipes, inheriting those three handles and no other. Every child joins one job object that lives
// as long as this program, so the children end with it even when it is killed.
result<std::unique_ptr<childProcess>> startHiddenProcess(const std::string& exe,
                                                         const std::vector<std::string>& args);

// startHiddenProcess as capture's port.
startProcessFn startProcessWin();

}  // namespace talvorn
