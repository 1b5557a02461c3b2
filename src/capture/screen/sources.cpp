/*
 * Builds the JSON listing of capturable windows and screens, each with a small JPEG picture as a
 * data URL. gcList holds listMu_, asks the CaptureSources for windows (cut to maxListedWindows)
 * and screens, sizes each picture with thumbSize, and has the sources render and encode it. A
 * picture that fails, is empty or has only zero bytes leaves "thumb" as an empty string.
 */
#include "capture/screen/sources.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/text.h"

namespace talvorn {

std::pair<int, int> thumbSize(int w, int h) {
  if (w <= 0 || h <= 0) return {0, 0};
  // Width is fitted first: 1920×1080 gives th = 180 and tw = 320; 1000×2000 gives th = 640, so th
  // becomes 180 and tw 90.
  double th = 320.0 * h / w, tw = 320;
  if (th > 180) {
    th = 180;
    tw = 180.0 * w / h;
  }
  const int iw = static_cast<int>(tw), ih = static_cast<int>(th);
  // A very thin area, such as 10000×1, cuts th to 0 and gets no picture.
  if (iw == 0 || ih == 0) return {0, 0};
  return {iw, ih};
}

std::string listedTitle(const std::string& title) {
  std::size_t units = 0, i = 0;
  while (i < title.size()) {
    const auto [cp, n] = nextCodePoint(title, i);
    // A code point above U+FFFF takes a surrogate pair, two UTF-16 units, so a pair that would
    // pass 511 stops the cut just before it.
    const std::size_t u = cp > 0xffff ? 2 : 1;
    if (units + u > 511) break;
    units += u;
    i += n;
  }
  return validUTF8(std::string_view(title).substr(0, i));
}

std::string captureList::dataURL(const std::optional<rgbPicture>& p) {
  if (!p || p->rgb.empty()) return {};
  const bool black = std::all_of(p->rgb.begin(), p->rgb.end(), [](std::uint8_t c) { return c == 0; });
  if (black) return {};
  const std::string jpeg = sources_.jpeg(*p, 70);
  if (jpeg.empty()) return {};
  return "data:image/jpeg;base64," + base64Encode(jpeg);
}

std::string captureList::windowThumb(const captureWindow& w) {
  if (w.minimized) return {};
  const auto [tw, th] = thumbSize(w.width, w.height);
  if (tw == 0) return {};
  return dataURL(sources_.pictureOfWindow(w, tw, th));
}

std::string captureList::screenThumb(const captureScreen& s) {
  const auto [tw, th] = thumbSize(s.width, s.height);
  if (tw == 0) return {};
  return dataURL(sources_.pictureOfScreen(s, tw, th));
}

std::string captureList::gcList() {
  std::lock_guard lock(listMu_);
  auto windows = nlohmann::ordered_json::array();
  std::vector<captureWindow> found = sources_.windows();
  // The sources' order is kept, so the cap keeps the first windows.
  if (found.size() > maxListedWindows) found.resize(maxListedWindows);
  for (const auto& w : found) {
    windows.push_back({{"id", std::to_string(w.id)},
                       {"title", listedTitle(w.title)},
                       {"exe", validUTF8(w.exe)},
                       {"thumb", windowThumb(w)},
                       {"min", w.minimized}});
  }
  auto screens = nlohmann::ordered_json::array();
  // idx is the screen's position in this listing.
  int idx = 0;
  for (const auto& s : sources_.screens()) {
    screens.push_back({{"idx", idx++}, {"w", s.width}, {"h", s.height}, {"thumb", screenThumb(s)}});
  }
  nlohmann::ordered_json answer;
  answer["windows"] = std::move(windows);
  answer["screens"] = std::move(screens);
  return answer.dump();
}

}  // namespace talvorn
