#pragma once
// The page's settings screen: tnGetConfig reads the settings and a few facts, tnSetConfig changes them.
#include <functional>
#include <string>

#include "base/autostart.h"
#include "page/functions.h"
#include "webhost/table.h"

namespace talvorn {

struct configPorts {
  Autostart& autostart;
  textCell& currentServer;
  std::string version;
  // The game running now, or "".
  std::function<std::string()> currentGame;
  // Whether this process runs with raised rights.
  std::function<bool()> elevated;
  // The tray's tooltip in the language now set.
  std::function<void()> refreshTip;
  // Asks the presence loop for a pass now, without waiting.
  std::function<void()> wakePresence;
  // Loads the server now in currentServer, after its health check off the UI thread.
  std::function<void()> loadServer;
  std::function<void(const std::string&)> log;
};

// The twelve values as one JSON object, keys in byte order, no white space.
std::string getConfig(configPorts& p);
// Applies the page's JSON object; nothing at all when it is not one or a known key has a wrong type.
void setConfig(configPorts& p, const std::string& json);

PageFunctions configFunctions(configPorts& p);

}  // namespace talvorn
