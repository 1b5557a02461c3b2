#pragma once
// Presence for one run: the game, idle and now-playing loop, told to the service's page.
#include <string>

#include "presence/presence.h"
#include "webhost/module.h"

namespace talvorn {

class PresenceModule final : public Module {
 public:
  PresenceModule(const RunContext& run, presencePorts ports);

  // The first pass, then one per period.
  void start() override { loop_.start(); }
  // A service page that has just loaded hears everything at once, not at the next change.
  void documentChanged(bool trusted) override;
  void stop() override { loop_.stop(); }

  std::string currentGame() const { return loop_.currentGame(); }
  // A pass now, without waiting (a setting it reads changed).
  void wake() { (void)loop_.wake(); }

 private:
  presenceLoop loop_;
};

}  // namespace talvorn
