#pragma once
// The list of windows and screens the page may capture, each with a small picture.
#include <mutex>
#include <string>
#include <utility>

#include "capture/screen/ports.h"

namespace talvorn {

// At most this many windows are listed, the top of the stacking order first: each is read at its full
// size before it is scaled down, so the cap bounds the work of one listing.
inline constexpr std::size_t maxListedWindows = 40;

// The size of the picture of a w × h area fitted into 320 × 180 (cut toward zero); {0, 0} when there
// is none.
std::pair<int, int> thumbSize(int w, int h);
// The title cut to at most 511 UTF-16 units, never inside a character.
std::string listedTitle(const std::string& title);

class captureList {
 public:
  explicit captureList(CaptureSources& sources) : sources_(sources) {}
  // The answer's JSON text: {"windows":[{"id","title","exe","thumb","min"}…],"screens":[{"idx","w",
  // "h","thumb"}…]}, both always arrays. Listings run one after the other, each from a fresh look.
  std::string gcList();

 private:
  std::string windowThumb(const captureWindow& w);
  std::string screenThumb(const captureScreen& s);
  std::string dataURL(const std::optional<rgbPicture>& p);

  CaptureSources& sources_;
  std::mutex listMu_;
};

}  // namespace talvorn
