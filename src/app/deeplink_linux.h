#pragma once
#include "base/result.h"

namespace talvorn {

// Makes the running executable the user's handler of `talvorn:` links: a desktop entry in
// $XDG_DATA_HOME/applications, written anew at every start, chosen as the scheme's default.
result<> registerLinkScheme();

}  // namespace talvorn
