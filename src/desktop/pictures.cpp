/*
 * Finds the carried tray PNGs by name and size, and picks a size to scale from.
 */
#include "desktop/pictures.h"

#include "tray_pictures.h"

namespace talvorn {

std::string_view trayPicture(const std::string& name, int size) {
  for (auto& p : trayicons::all)
    if (name == p.name && size == p.size) return {reinterpret_cast<const char*>(p.bytes), p.length};
  return {};
}

int pictureSourceSize(int want) {
  // traySizes ascends: want 28 gives 32, want 64 gives 48.
  for (int s : traySizes)
    if (s >= want) return s;
  return traySizes.back();
}

}  // namespace talvorn
