/*
 * Runs one presence loop per run; only a trusted page that changed gets a full resend.
 */
#include "presence/module.h"

#include "base/startlog.h"

namespace talvorn {

PresenceModule::PresenceModule(const RunContext& run, presencePorts ports)
    : loop_(std::move(ports), run.emit, startLog) {}

void PresenceModule::documentChanged(bool trusted) {
  if (trusted) loop_.resend();
}

}  // namespace talvorn
