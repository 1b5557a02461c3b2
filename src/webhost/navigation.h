#pragma once
// What the window may show as its document.
#include <functional>
#include <string>

namespace talvorn {

enum class navigationVerdict {
  show,     // the service's own document, or one of the program's own pages
  outside,  // an http(s) address: the system's browser opens it, the window stays where it is
  refuse,   // anything else (data:, javascript:, file:, blob: …): nothing happens
};

// The verdict on the window's document becoming `address`. `ours` tells that the program itself
// loads it (one of its own pages); `service` is the trust check of the bridge.
navigationVerdict topLevelNavigation(const std::string& address, bool ours,
                                     const std::function<bool(const std::string&)>& service);

// The drop guard for every frame: a drag that carries no files and ends outside an editable field is
// taken by the page (accepted and then handled), so the engine never loads what was dropped. A drag
// the page refuses instead would fall back to the engine, which loads a dropped link. File drops and
// text dropped into a field keep working.
extern const char* const dropGuardScript;

}  // namespace talvorn
