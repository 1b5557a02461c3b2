#pragma once
#include <chrono>
#include <functional>
#include <string>

namespace talvorn {

// Removes the browser profile's cache folders under `profileDir` (the `EBWebView` folder): up to 15
// attempts 300 ms apart while a folder stays locked, then the shader caches once.
void clearCache(const std::string& profileDir, const std::function<void(std::chrono::milliseconds)>& sleep);

}  // namespace talvorn
