/*
 * Decides whether this process becomes the instance; if it does not, its link is handed to the
 * instance already running.
 */
#include "app/instance.h"

namespace talvorn {

bool singleInstance(const commandLine& cl, InstancePort& port) {
  if (cl.restart && cl.hasPidArg) {
    if (cl.restartPid) port.waitForExit(*cl.restartPid, restartWaitLimit);
    port.sleep(restartPause);
  }
  bool mine = port.acquire();
  // Only a restart retries, with up to 100 more tries 150 ms apart, about 15 seconds in all.
  for (int retry = 0; !mine && cl.restart && retry < acquireRetries; ++retry) {
    port.sleep(acquireRetryDelay);
    mine = port.acquire();
  }
  if (mine) return true;
  port.forward(cl.link);
  return false;
}

}  // namespace talvorn
