#pragma once
// The page's own functions: crash report, opening addresses and folders, streaming flag, Google's
// signing keys, lite and safe mode settings.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "base/worker.h"
#include "webhost/table.h"

namespace talvorn {

class Shell;

// A text read and written as a whole from any thread.
class textCell {
 public:
  std::string get() const {
    std::lock_guard lock(mu_);
    return v_;
  }
  void set(std::string v) {
    std::lock_guard lock(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  std::string v_;
};

// What the page's own functions use; owned by the start routine, outliving the bindings.
struct pageContext {
  Shell& shell;
  std::function<std::string()> takeLastCrash;  // the previous run's crash report, once
  std::atomic<bool>& streaming;                // the page reports that it streams
  const textCell& currentServer;               // the server origin in force for the run
  // Fetches Google's signing keys (waits on the network) until `cancelled` says the program is ending.
  std::function<std::string(const std::function<bool()>& cancelled)> googleCerts;
  worker& waits;  // runs the functions' work that waits, off the UI thread
};

PageFunctions pageOwnFunctions(pageContext& c);

}  // namespace talvorn
