#pragma once
#include <functional>
#include <string>

#include "base/result.h"

namespace talvorn {

// Google's OAuth 2.0 public signing keys (a JSON Web Key Set) fetched from `url` through the shared
// transport within 10 s: at most the first 65536 bytes of the body; a failure for any status but 200.
// `cancelled` ends the wait early (the program is quitting).
result<std::string> googleCerts(const std::string& url, std::function<bool()> cancelled = {});

}  // namespace talvorn
