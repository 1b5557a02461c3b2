#pragma once
// The browser engine's launch settings on Linux: what the Windows build passes to its browser as
// command-line switches, applied to WebKitGTK where an equivalent exists.
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

namespace talvorn {

// Called by the host once the engine objects exist, before the first navigation.
void applyEngine(WebKitWebContext* context, WebKitWebsiteDataManager* data, WebKitSettings* settings,
                 WebKitWebView* view);

// Whether the engine may accept a certificate chain (DER, leaf first, then the intermediates the server
// sent) that failed with `errors` for `host`: only time errors (expired, not yet valid), the host the
// browser was started for, a leaf key pinned at start, and a chain that verifies for the host one
// minute before the leaf expires, as the program's own connections are checked.
bool pinExcuses(GTlsCertificateFlags errors, const std::string& host, const std::vector<std::string>& chain);

}  // namespace talvorn
