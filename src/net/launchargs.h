#pragma once
// The browser engine's command line, composed once per run before the host window exists.
#include <cstdint>
#include <string>

namespace talvorn {

class ProxySource;
struct settings;

// The disk cache in bytes: 250 MiB below 50 MiB, else the setting.
std::int64_t cacheBytes(std::int64_t cacheMB);
// The switches that depend on the settings alone (cache, fixed switches, lite mode, safe mode, direct).
std::string settingsArgs(const settings& s);

// Composes the whole text for the server origin (DNS fallback and pins included), sets up the shared
// transport on the way (its proxy choice asks `desktop`, which must outlive the program's requests),
// writes "webview args: " to the start log and publishes the text in
// WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS for this process.
void publishBrowserArgs(const std::string& origin, const ProxySource& desktop);

}  // namespace talvorn
