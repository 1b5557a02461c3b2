#pragma once
// The functions the page may call, bound in the page's table order, and the state they share.
#include <mutex>
#include <string>

namespace talvorn {

class WebView;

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

// The server origin in force for the run; set before the bindings are made.
extern textCell currentServer;

// Binds every bridge function in the table's order (UI thread, before the first page loads).
void bindFunctions(WebView& w);

}  // namespace talvorn
