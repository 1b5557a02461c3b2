/*
 * Turns the page's voice-state JSON into a voiceState, picks the tray picture and tooltip from it,
 * cuts texts to the UTF-16 lengths the Windows tray allows, and builds the tray menu from
 * menuFacts. decodeVoiceState writes into the caller's state field by field, so a report that
 * names only some keys keeps the earlier values of the rest. The picture, tooltip and menu
 * builders depend only on their arguments.
 */
#include "desktop/tray.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/texts.h"

namespace talvorn {

bool decodeVoiceState(std::string_view json, voiceState& s) {
  // Parsing without exceptions: malformed text gives a discarded value, which is answered with
  // false instead of a throw.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  // Overwrites a field only for a present boolean: {"muted":1} leaves `muted` as it was.
  auto take = [&](const char* key, bool& field) {
    auto it = j.find(key);
    if (it != j.end() && it->is_boolean()) field = it->get<bool>();
  };
  take("inVoice", s.inVoice);
  take("muted", s.muted);
  take("deaf", s.deaf);
  return true;
}

std::string statePicture(const voiceState& s) {
  if (!s.inVoice) return "base";
  if (s.deaf) return "deaf";
  return s.muted ? "mute" : "base";
}

std::string trayTooltip(const voiceState& s, const std::string& lang) {
  std::string tip = "TALVORN";
  if (!s.inVoice) return tip;
  const bool fa = lang == "fa";
  // Deafness is checked before muting, the same order statePicture uses.
  if (s.deaf) return tip + (fa ? " — صدا قطع" : " — deafened");
  if (s.muted) return tip + (fa ? " — میکروفون قطع" : " — mic muted");
  return tip + (fa ? " — در کانال صوتی" : " — in voice");
}

std::string cutToUTF16Units(std::string_view utf8, std::size_t units) {
  std::string out;
  std::size_t used = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto [cp, n] = nextCodePoint(utf8, i);
    const std::size_t need = cp > 0xFFFF ? 2 : 1;  // outside the BMP: a surrogate pair
    // Stops at the first character that does not fit: with 3 units, "ab" followed by an emoji uses
    // 2, the emoji needs 2 more, so "ab" comes back.
    if (used + need > units) break;
    used += need;
    // A U+FFFD read from a single byte is an invalid byte, so the replacement character's own
    // three bytes are written instead of the raw byte.
    if (cp == 0xFFFD && n == 1)
      out += "\xEF\xBF\xBD";
    else
      out.append(utf8.substr(i, n));
    i += n;
  }
  return out;
}

std::vector<menuItem> trayMenu(const menuFacts& f) {
  auto text = [&](const char* en, const char* fa) { return userText(f.lang, en, fa); };
  auto item = [&](menuId id, const char* en, const char* fa, bool checked = false, bool greyed = false) {
    return menuItem{false, id, text(en, fa), checked, greyed};
  };
  // Separators carry the open id but are told apart by their separator flag.
  const menuItem sep{true, menuId::open, "", false, false};
  // Mute and deafen are greyed out while not in voice.
  const bool notInVoice = !f.voice.inVoice;
  return {
      item(menuId::open, "Open TALVORN", "باز کردن TALVORN"),
      sep,
      item(menuId::mute, "Mute microphone", "قطع میکروفون", f.voice.muted, notInVoice),
      item(menuId::deafen, "Deafen", "قطع صدا (کر)", f.voice.deaf, notInVoice),
      sep,
      item(menuId::autostart, "Start with Windows", "اجرا همراه ویندوز", f.autostartOn),
      item(menuId::closeToTray, "Keep running in the tray when closed", "با بستن پنجره، در سینی بماند",
           f.closeToTray),
      sep,
      item(menuId::liteMode, "Lite mode (lightest, for weak PCs)", "حالت سبک (کممصرف برای سیستم ضعیف)",
           f.lowMode),
      item(menuId::safeMode, "Safe mode (no GPU) — for a black screen",
           "حالت امن (بدون GPU) — برای صفحهی سیاه", f.noGPU),
      item(menuId::netSystem, "Connection: system proxy (VPN)", "اتصال: پروکسی سیستم (VPN)",
           f.net != "direct"),
      item(menuId::netDirect, "Connection: direct", "اتصال: مستقیم", f.net == "direct"),
      item(menuId::clearCache, "Clear cache and restart", "پاک کردن کش و اجرای دوباره"),
      sep,
      item(menuId::quit, "Quit", "خروج"),
  };
}

}  // namespace talvorn
