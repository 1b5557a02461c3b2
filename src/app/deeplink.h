#pragma once
// Links of the program's own scheme: the pending link the page takes, and the hand-over of links that
// reach the running instance, in the order they arrive.
#include <functional>
#include <mutex>
#include <string>

namespace talvorn {

// The page's callback for a link that arrived.
std::string deepLinkScript(const std::string& link);

class deepLinks {
 public:
  // `showMain` brings the window forward and `eval` runs a script in the page; both from any
  // thread, both queued to the UI thread in call order.
  deepLinks(std::function<void()> showMain, std::function<void(const std::string&)> eval);

  // At start: the link of the command line, if any.
  void setPending(const std::string& link);
  // A link from another instance (empty: that instance only asked for the window).
  void got(const std::string& link);
  // tnTakeLink: the pending link, which is then empty.
  std::string take();

 private:
  std::function<void()> showMain_;
  std::function<void(const std::string&)> eval_;
  std::mutex mu_;
  std::string pending_;
};

}  // namespace talvorn
