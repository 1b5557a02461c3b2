/*
 * Deletes browser profile cache folders, retrying the set while any stays locked, then the shader
 * caches once.
 */
#include "app/cache.h"

#include <filesystem>

#include "base/fspath.h"

namespace talvorn {
namespace fs = std::filesystem;

bool removeFolder(const std::string& path) {
  std::error_code ec;
  fs::remove_all(u8path(path), ec);
  // remove_all on a missing path sets no error, so an absent folder counts as removed.
  return !ec;
}

void clearCache(const std::string& profileDir, const std::function<void(std::chrono::milliseconds)>& sleep,
                const std::function<bool(const std::string&)>& remove) {
  const fs::path profile = u8path(profileDir) / "Default";
  // Every folder is tried on each attempt, since remove runs before && all; at most 14 sleeps of
  // 300 ms, about 4.2 s.
  for (int attempt = 1; attempt <= 15; ++attempt) {
    bool all = true;
    for (const char* name :
         {"Cache", "Code Cache", "GPUCache", "Service Worker", "serviceworkers", "CacheStorage"})
      all = remove(u8str(profile / name)) && all;
    if (all) break;
    if (attempt < 15) sleep(std::chrono::milliseconds(300));
  }
  // The shader caches sit beside Default, not in it; their failures are ignored.
  for (const char* name : {"GrShaderCache", "ShaderCache"}) (void)remove(u8str(u8path(profileDir) / name));
}

}  // namespace talvorn
