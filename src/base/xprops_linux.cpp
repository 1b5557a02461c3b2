#include "base/xprops_linux.h"

#include "base/text.h"

namespace talvorn {

namespace {
constexpr long titleUnits = 512;  // 2048 bytes
}  // namespace

std::string xWindowTitle(Display* d, Window w) {
  auto name = xProperty<char>(d, w, xAtom(d, "_NET_WM_NAME"), xAtom(d, "UTF8_STRING"), titleUnits);
  if (name.empty()) name = xProperty<char>(d, w, XA_WM_NAME, XA_STRING, titleUnits);
  // A legacy WM_NAME may be in another encoding.
  return validUTF8(std::string_view(name.data(), name.size()));
}

}  // namespace talvorn
