#pragma once
// The platform's X.509 verification against the system's trusted roots.
#include <string>

#include "net/certpin.h"

namespace talvorn {

const certVerifier& systemVerifier();

// Tests only: trust the CA certificates in this PEM file instead of the system roots, for the
// verifier and for the transport's standard check alike.
void useTestTrust(const std::string& caFile);
// The file given to useTestTrust, or "".
std::string testTrustFile();

}  // namespace talvorn
