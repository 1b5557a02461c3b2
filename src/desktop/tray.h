#pragma once
// The voice state the page reports, and what the tray shows and offers for it.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace talvorn {

struct voiceState {
  bool inVoice = false, muted = false, deaf = false;
  bool operator==(const voiceState&) const = default;
};

// Reads "inVoice", "muted", "deaf" from the page's JSON over `s`; a missing key or one that is not a
// bool leaves its field. False, and `s` unchanged, when the text is not a JSON object.
bool decodeVoiceState(std::string_view json, voiceState& s);
// "base", "mute" or "deaf"; deafness wins over muting.
std::string statePicture(const voiceState& s);
std::string trayTooltip(const voiceState& s, const std::string& lang);

// Windows keeps tray texts in fixed UTF-16 arrays; these are their lengths without the final NUL.
inline constexpr std::size_t tooltipUnits = 127, balloonTitleUnits = 63, balloonTextUnits = 255;
// The longest prefix of `utf8` that fits in `units` UTF-16 units, ending on a character boundary.
// Bytes that are not UTF-8 come out as U+FFFD.
std::string cutToUTF16Units(std::string_view utf8, std::size_t units);

enum class menuId {
  open = 1,
  mute = 2,
  deafen = 3,
  autostart = 4,
  closeToTray = 5,
  safeMode = 6,
  clearCache = 7,
  quit = 9,
  liteMode = 40,
  netDirect = 41,
  netSystem = 42,
};

struct menuItem {
  bool separator = false;
  menuId id = menuId::open;
  std::string text;
  bool checked = false, greyed = false;
};

// What the menu's marks depend on, read at the moment of the right click.
struct menuFacts {
  voiceState voice;
  bool autostartOn = false;
  bool closeToTray = false, lowMode = false, noGPU = false;
  std::string net, lang;
};

std::vector<menuItem> trayMenu(const menuFacts& f);

}  // namespace talvorn
