// libFuzzer target: the page's hotkey text as setHotkeys takes it, then input events read from the
// same bytes, and the quoting of the text for a script, which must stay valid whatever comes in.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "input/hotkeys.h"

namespace talvorn {
namespace {

class noKeys : public KeyState {
 public:
  modifiers held() const override { return {}; }
  bool isDown(std::uint32_t, int) const override { return false; }
};

// A quoted literal holds no raw control character, line or paragraph separator, or malformed or
// astral UTF-8, and ends where it began.
void checkQuoted(const std::string& q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    auto c = static_cast<unsigned char>(q[i]);
    if (c < 0x20 || c == 0x7f || c >= 0xf0) std::abort();
    if (c == '\\')
      ++i;  // the escaped character
    else if (c == '"')
      std::abort();
    else if (c == 0xe2 && i + 2 < q.size() && static_cast<unsigned char>(q[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(q[i + 2]) & 0xfe) == 0xa8)
      std::abort();
  }
}

}  // namespace
}  // namespace talvorn

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvorn;
  const std::string text(reinterpret_cast<const char*>(data), size);
  noKeys keys;
  hotkeyTable table(keys,
                    [](const std::string& action, bool down) { checkQuoted(jsQuote(action)), (void)down; });
  table.setHotkeys(text);
  for (size_t i = 0; i + 1 < size; i += 2) {
    table.onInput(data[i] & 0x80 ? 0 : data[i], data[i] & 0x80 ? (data[i] & 1) + 1 : 0, data[i + 1] & 1);
    if (data[i + 1] & 2) table.watchdogTick();
  }
  checkQuoted(jsQuote(text));
  return 0;
}
