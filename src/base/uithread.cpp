/*
 * Keeps the UI thread's id in an atomic; before markUIThread the stored default id matches no
 * thread, so onUIThread answers false on every thread.
 */
#include "base/uithread.h"

#include <atomic>
#include <stdexcept>
#include <string>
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

void requireUIThread(const char* what) {
  if (!onUIThread()) throw std::logic_error(std::string(what) + " off the UI thread");
}

}  // namespace talvorn
