#pragma once
// Learned public-key pins of the server: a certificate that fails the standard check only because of
// time is still accepted when its key was seen on a valid certificate of the same host before.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace talvorn {

// X.509 services of the platform.
class certVerifier {
 public:
  virtual ~certVerifier() = default;
  // Succeeds when the chain (DER, leaf first, the rest offered as intermediates) leads to a trusted
  // root and the leaf is valid for server authentication of `name` at `when` (Unix seconds; now when
  // unset); otherwise fails with the verification error.
  virtual result<> verify(const std::vector<std::string>& chain, const std::string& name,
                          std::optional<std::int64_t> when) const = 0;
  // The end of the certificate's validity, Unix seconds.
  virtual std::optional<std::int64_t> notAfter(const std::string& der) const = 0;
  // base64 of the SHA-256 of the DER SubjectPublicKeyInfo (44 characters); "" for a broken certificate.
  virtual std::string spkiPin(const std::string& der) const = 0;
};

inline constexpr std::size_t maxPins = 4;

// Under the pin lock.
bool hasPin(const std::string& pin);
// Puts a new pin in front (at most maxPins, no duplicates) and asks the pin saver to save; returns
// whether the list changed. Never waits for the settings lock while holding the pin lock.
bool rememberPin(const std::string& pin);
// How a changed pin list is saved: the running program hands it to its own worker; with none set
// (or an empty one) the save happens at once.
void setPinSaver(std::function<void()> save);

// The connection check for every TLS connection of the program: standard verification for the
// connection's server name; for the server's own host a valid certificate teaches its pin, and a
// pinned key excuses a failure that disappears one minute before the leaf's expiry.
result<> checkConnection(const certVerifier& v, const std::string& serverHost,
                         const std::vector<std::string>& chain, const std::string& serverName);

// The pins the browser was started with, and the host they belong to.
struct browserPinList {
  std::string host;
  std::vector<std::string> pins;
};
browserPinList browserPins();

// Installs the check on the shared transport for the origin's host and returns the browser switch
// naming the learned pins, with its leading space ("" when there are none or the origin has no host).
std::string certPinArgs(const std::string& origin, const certVerifier& v);

}  // namespace talvorn
