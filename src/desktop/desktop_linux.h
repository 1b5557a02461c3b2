#pragma once
// The Linux desktop for the main window: the tray on the session bus (or an XEmbed tray), the
// notification server, the GTK window and monitors, and the X desktop's windows.
#include <memory>

#include "desktop/ports.h"

namespace talvorn {

class WebView;

std::unique_ptr<DesktopPlatform> linuxDesktop(WebView& host, desktopEvents events);

}  // namespace talvorn
