/*
 * Keeps the learned key pins of the server's host in the shared settings and installs the TLS
 * check that uses them. certPinArgs puts checkConnection on the shared transport and publishes the
 * current pins. checkConnection calls rememberPin for each valid certificate of that host and
 * consults hasPin when one fails. rememberPin saves through the saver given to setPinSaver.
 */
#include "net/certpin.h"

#include <algorithm>
#include <mutex>

#include "base/settings.h"
#include "net/transport.h"
#include "net/url.h"

namespace talvorn {
namespace {
std::mutex saverMu;
std::function<void()> pinSaver;  // none: save at once
browserPinList published;        // under pinMu
}  // namespace

browserPinList browserPins() {
  std::lock_guard lock(pinMu);
  return published;
}

void setPinSaver(std::function<void()> save) {
  std::lock_guard lock(saverMu);
  pinSaver = std::move(save);
}

bool hasPin(const std::string& pin) {
  std::lock_guard lock(pinMu);
  return std::find(cfg.CertPins.begin(), cfg.CertPins.end(), pin) != cfg.CertPins.end();
}

bool rememberPin(const std::string& pin) {
  if (!isPinText(pin)) return false;
  {
    std::lock_guard lock(pinMu);
    auto& pins = cfg.CertPins;
    if (std::find(pins.begin(), pins.end(), pin) != pins.end()) return false;
    // Newest first, then cut to maxPins: with the pins a b c d, adding e leaves e a b c.
    pins.insert(pins.begin(), pin);
    if (pins.size() > maxPins) pins.resize(maxPins);
  }
  // The save takes the settings lock, so it runs elsewhere once the pin lock is released.
  std::function<void()> save;
  {
    std::lock_guard lock(saverMu);
    save = pinSaver;
  }
  // An empty function tests false here, so without a saver the settings are saved on this thread.
  if (save)
    save();
  else
    (void)saveCfg();
  return true;
}

result<> checkConnection(const certVerifier& v, const std::string& serverHost,
                         const std::vector<std::string>& chain, const std::string& serverName) {
  if (chain.empty()) return fail("no certificate");
  const std::string& leaf = chain.front();
  result<> verdict = v.verify(chain, serverName, std::nullopt);
  // Only the server's own host learns or uses pins; any other name gets the plain verdict.
  bool ours = serverName == serverHost;
  if (verdict) {
    if (ours) {
      if (std::string pin = v.spkiPin(leaf); !pin.empty()) rememberPin(pin);
    }
    return {};
  }
  if (ours) {
    std::string pin = v.spkiPin(leaf);
    if (!pin.empty() && hasPin(pin)) {
      // Rechecks the same chain as of 60 seconds before the leaf's notAfter. A failure that does
      // not depend on time still fails then, so only a failure caused by time is excused.
      if (auto end = v.notAfter(leaf); end && v.verify(chain, serverName, *end - 60)) return {};
    }
  }
  return verdict;
}

std::string certPinArgs(const std::string& origin, const certVerifier& v) {
  std::string host = hostnameOf(origin);
  if (host.empty()) return "";
  // Copies the current transport and replaces only its check. The lambda keeps a reference to v,
  // so v must outlive the transport.
  transportConfig t = *currentTransport();
  t.check = [&v, host](const std::vector<std::string>& chain, const std::string& name) {
    return checkConnection(v, host, chain, name);
  };
  setTransport(std::move(t));
  std::string joined;
  {
    std::lock_guard lock(pinMu);
    published = {host, cfg.CertPins};
    for (const auto& p : cfg.CertPins) joined += (joined.empty() ? "" : ",") + p;
  }
  return joined.empty() ? "" : " --ignore-certificate-errors-spki-list=" + joined;
}

}  // namespace talvorn
