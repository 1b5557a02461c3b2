// The tray pictures rendered at build time and the choice of size for a tray slot.
#include <gtest/gtest.h>

#include <cstdint>

#include "desktop/pictures.h"

namespace talvorn {
namespace {

// Reads four bytes from at as an unsigned big-endian number: 00 00 00 10 gives 16. The unsigned
// char cast keeps bytes above 0x7F from sign-extending.
std::uint32_t bigEndian(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

TEST(DesktopPictures, EveryPictureIsAPngOfItsSize) {
  for (const char* name : {"base", "mute", "deaf"}) {
    for (int size : traySizes) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(size));
      auto png = trayPicture(name, size);
      // 33 bytes cover the 8-byte PNG signature and the 25-byte IHDR chunk, whose width and height
      // sit at offsets 16 and 20.
      ASSERT_GT(png.size(), 33u);
      EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
      EXPECT_EQ(png.substr(12, 4), "IHDR");
      EXPECT_EQ(bigEndian(png, 16), std::uint32_t(size));
      EXPECT_EQ(bigEndian(png, 20), std::uint32_t(size));
    }
  }
  EXPECT_NE(trayPicture("mute", 16), trayPicture("deaf", 16));
  // Both size 18 and the name "-" yield an empty picture.
  EXPECT_TRUE(trayPicture("base", 18).empty());
  EXPECT_TRUE(trayPicture("-", 16).empty());
}

TEST(DesktopPictures, SourceSizeForATraySlot) {
  // Each pair is a slot size and the expected source, the next size up; 64 falls back to 48.
  const std::pair<int, int> rows[] = {{0, 16}, {16, 16}, {18, 20}, {20, 20}, {25, 32}, {48, 48}, {64, 48}};
  for (auto [want, size] : rows) EXPECT_EQ(pictureSourceSize(want), size) << want;
}

}  // namespace
}  // namespace talvorn
