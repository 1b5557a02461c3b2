/*
 * Turns the settings into browser engine switches: the disk cache in bytes, fixed switches, then
 * optional low mode, no GPU and direct ones.
 */
#include "net/launchargs.h"

#include <algorithm>
#include <limits>
#include <string>

#include "base/settings.h"

namespace talvorn {

std::int64_t cacheBytes(std::int64_t cacheMB) {
  // most is the largest MiB count whose byte size still fits in int64.
  constexpr std::int64_t mib = 1048576, most = std::numeric_limits<std::int64_t>::max() / mib;
  // Example: a setting of 20 gives 250 MiB, 262144000 bytes; 50 and above are taken as given.
  if (cacheMB < 50) return 250 * mib;
  return std::min(cacheMB, most) * mib;  // a huge setting must not overflow into a negative size
}

std::string settingsArgs(const settings& s) {
  std::string a = "--disk-cache-size=" + std::to_string(cacheBytes(s.CacheMB));
  a += " --autoplay-policy=no-user-gesture-required"
       " --disable-features=HardwareMediaKeyHandling,CalculateNativeWinOcclusion"
       " --disable-renderer-backgrounding --disable-background-timer-throttling";
  if (s.LowMode) a += " --force-gpu-mem-available-mb=96 --disable-smooth-scrolling --num-raster-threads=1";
  if (s.NoGPU) a += " --disable-gpu --disable-gpu-compositing";
  if (s.Net == "direct") a += " --no-proxy-server";
  return a;
}

}  // namespace talvorn
