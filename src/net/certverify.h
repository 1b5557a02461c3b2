#pragma once
// The platform's X.509 verification against the system's trusted roots.
#include <string>

#include "net/certpin.h"

namespace talvorn {

const certVerifier& systemVerifier();

}  // namespace talvorn
