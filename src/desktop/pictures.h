#pragma once
// The tray pictures the program carries: "base", "mute" and "deaf", each as a PNG at every size.
#include <array>
#include <string>
#include <string_view>

namespace talvorn {

inline constexpr std::array<int, 6> traySizes{16, 20, 24, 32, 40, 48};

// The PNG bytes; empty for a name or size the program does not carry.
std::string_view trayPicture(const std::string& name, int size);
// The picture size to scale to a tray slot of `want` pixels: the first that is at least as large,
// or the largest.
int pictureSourceSize(int want);

}  // namespace talvorn
