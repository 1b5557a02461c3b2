#pragma once
#include <chrono>
#include <functional>
#include <string>

namespace talvorn {

// Removes a folder with all its content; one that does not exist counts as removed. False when
// something in it stayed (on Windows a file the browser still holds open).
bool removeFolder(const std::string& path);

// Removes the browser profile's cache folders under `profileDir` (the `EBWebView` folder): up to 15
// attempts 300 ms apart while a folder stays locked, then the shader caches once. The cache folders
// are those of both engines: WebView2's and WebKit's (its service workers in "serviceworkers").
void clearCache(const std::string& profileDir, const std::function<void(std::chrono::milliseconds)>& sleep,
                const std::function<bool(const std::string&)>& remove = removeFolder);

}  // namespace talvorn
