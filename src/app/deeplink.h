#pragma once
// Links of the program's own scheme: the pending link the page takes, and the hand-over of links that
// reach the running instance, in the order they arrive.
#include <functional>
#include <mutex>
#include <string>

#include "app/instance.h"
#include "base/result.h"
#include "base/worker.h"
#include "webhost/module.h"

namespace talvorn {

// The page's callback for a link that arrived.
std::string deepLinkScript(const std::string& link);

class deepLinks {
 public:
  // `showMain` brings the window forward (with the launch's start-up notification id, when known) and
  // `eval` runs a script in the page; both from any thread, both queued to the UI thread in call order.
  deepLinks(std::function<void(const std::string& startupId)> showMain,
            std::function<void(const std::string&)> eval);

  // At start: the link of the command line, if any.
  void setPending(const std::string& link);
  // A link from another instance (empty: that instance only asked for the window).
  void got(const std::string& text, const std::string& startupId = {});
  // tnTakeLink: the pending link, which is then empty.
  std::string take();

 private:
  std::function<void(const std::string&)> showMain_;
  std::function<void(const std::string&)> eval_;
  std::mutex mu_;
  std::string pending_;
};

// The links of one run: the command line's, those other instances hand over, tnTakeLink, and making
// this executable the handler of the scheme.
class LinksModule final : public Module {
 public:
  struct Deps {
    InstancePort& instance;
    std::string pending;  // the command line's link, if any
    // Brings the window forward, on the UI thread.
    std::function<void(const std::string& startupId)> showMain;
    // Makes this executable the user's handler of the links; none: left as it is.
    std::function<result<>()> registerLinks;
  };

  // Takes hand-offs from other instances from here on: they queue for the window until its loop runs.
  LinksModule(const RunContext& run, Deps deps);

  // tnTakeLink.
  void addFunctions(PageFunctions& into) override;
  // The handler's registration, off the UI thread.
  void start() override;
  // Hand-offs stop before the links and the window they reach go.
  void stop() override;

 private:
  InstancePort& instance_;
  std::function<result<>()> registerLinks_;
  deepLinks links_;
  worker registration_;
};

}  // namespace talvorn
