/*
 * Decides what happens to a top-level navigation and holds the drop guard script for frames. The
 * program's own pages are always shown; any other address is parsed, and only http or https
 * addresses can be shown (when the service check accepts them) or sent outside (when they carry a
 * host).
 */
#include "webhost/navigation.h"

#include "net/url.h"

namespace talvorn {

navigationVerdict topLevelNavigation(const std::string& address, bool ours,
                                     const std::function<bool(const std::string&)>& service) {
  if (ours) return navigationVerdict::show;
  auto page = parseURL(address);
  if (!page) return navigationVerdict::refuse;
  const bool web = page->scheme == "https" || page->scheme == "http";
  if (web && service && service(address)) return navigationVerdict::show;
  // An http address the service check turns down goes outside only with an authority and a
  // non-empty host; without them it is refused.
  if (web && page->hasAuthority && !page->host.empty()) return navigationVerdict::outside;
  return navigationVerdict::refuse;
}

const char* const dropGuardScript =
    "(function() {"
    " function carriesFiles(e) {"
    " var types = e.dataTransfer ? e.dataTransfer.types : [];"
    " for (var i = 0; i < types.length; i++) if (types[i] === \"Files\") return true;"
    " return false; }"
    " function editable(n) {"
    " for (; n; n = n.parentNode) {"
    " if (n.isContentEditable || n.nodeName === \"INPUT\" || n.nodeName === \"TEXTAREA\") return true; }"
    " return false; }"
    " function guard(e) {"
    " if (!carriesFiles(e) && !editable(e.target)) e.preventDefault(); }"
    " window.addEventListener(\"dragover\", guard, true);"
    " window.addEventListener(\"drop\", guard, true);"
    " })()";

}  // namespace talvorn
