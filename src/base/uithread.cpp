#include "base/uithread.h"

#include <atomic>
#include <thread>

namespace talvorn {
namespace {
std::atomic<std::thread::id> uiThread;
}

void markUIThread() {
  uiThread = std::this_thread::get_id();
}

bool onUIThread() {
  return std::this_thread::get_id() == uiThread.load();
}

}  // namespace talvorn
