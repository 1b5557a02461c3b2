#include "app/cache.h"

#include <filesystem>

#include "base/fspath.h"

namespace talvorn {
namespace fs = std::filesystem;

void clearCache(const std::string& profileDir, const std::function<void(std::chrono::milliseconds)>& sleep) {
  const fs::path profile = u8path(profileDir) / "Default";
  for (int attempt = 1; attempt <= 15; ++attempt) {
    bool all = true;
    for (const char* name : {"Cache", "Code Cache", "GPUCache", "Service Worker", "CacheStorage"}) {
      std::error_code ec;
      fs::remove_all(profile / name, ec);
      all = all && !ec;
    }
    if (all) break;
    if (attempt < 15) sleep(std::chrono::milliseconds(300));
  }
  for (const char* name : {"GrShaderCache", "ShaderCache"}) {
    std::error_code ec;
    fs::remove_all(u8path(profileDir) / name, ec);
  }
}

}  // namespace talvorn
