#pragma once
// The browser engine's launch settings on Linux: what the Windows build passes to its browser as
// command-line switches, applied to WebKitGTK where an equivalent exists.
#include <webkit2/webkit2.h>

namespace talvorn {

// Called by the host once the engine objects exist, before the first navigation.
void applyEngine(WebKitWebContext* context, WebKitWebsiteDataManager* data, WebKitSettings* settings,
                 WebKitWebView* view);

}  // namespace talvorn
