/*
 * Turns the page's hotkey JSON into bindings and matches every hook event against them. parseCombo
 * reads one combination through keyCodes. setHotkeys checks the whole text, builds a new map and
 * swaps it in under hotkeyMu. onInput and watchdogTick change pressed states under the lock but
 * call fire_ only after releasing it, so a fire callback may call back into the table without
 * deadlocking.
 */
#include "input/hotkeys.h"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

#include "base/loglimit.h"
#include "base/text.h"

namespace talvorn {

const std::map<std::string, std::uint32_t>& keyCodes() {
  static const std::map<std::string, std::uint32_t> codes = [] {
    std::map<std::string, std::uint32_t> m = {
        {"Space", 32},
        {"Backquote", 192},
        {"Minus", 189},
        {"Equal", 187},
        {"BracketLeft", 219},
        {"BracketRight", 221},
        {"Backslash", 220},
        {"Semicolon", 186},
        {"Quote", 222},
        {"Comma", 188},
        {"Period", 190},
        {"Slash", 191},
        {"Tab", 9},
        {"CapsLock", 20},
        {"Insert", 45},
        {"Delete", 46},
        {"Home", 36},
        {"End", 35},
        {"PageUp", 33},
        {"PageDown", 34},
        {"Pause", 19},
        {"ScrollLock", 145},
        {"ArrowUp", 38},
        {"ArrowDown", 40},
        {"ArrowLeft", 37},
        {"ArrowRight", 39},
        {"NumpadMultiply", 106},
        {"NumpadAdd", 107},
        {"NumpadSubtract", 109},
        {"NumpadDecimal", 110},
        {"NumpadDivide", 111},
        {"Enter", 13},
        {"Escape", 27},
        {"Backspace", 8},
        {"ControlLeft", 162},
        {"ControlRight", 163},
        {"AltLeft", 164},
        {"AltRight", 165},
        {"ShiftLeft", 160},
        {"ShiftRight", 161},
    };
    // Letter codes equal their ASCII capitals: "KeyM" maps to 77.
    for (char c = 'A'; c <= 'Z'; ++c) m[std::string("Key") + c] = static_cast<std::uint32_t>(c);
    for (int d = 0; d <= 9; ++d) {
      // "Digit5" maps to 53 and "Numpad5" to 101.
      m["Digit" + std::to_string(d)] = static_cast<std::uint32_t>(48 + d);
      m["Numpad" + std::to_string(d)] = static_cast<std::uint32_t>(96 + d);
    }
    for (int n = 1; n <= 24; ++n) m["F" + std::to_string(n)] = static_cast<std::uint32_t>(111 + n);
    return m;
  }();
  return codes;
}

std::optional<binding> parseCombo(const std::string& combo, bool hold) {
  if (combo.empty()) return std::nullopt;
  const std::vector<std::string> tokens = splitAll(combo, '+');
  binding b;
  b.hold = hold;
  // Every token but the last is a modifier: "Ctrl+Shift+KeyM" sets ctrl and shift, and "KeyM"
  // becomes vk 77.
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i] == "Ctrl") b.ctrl = true;
    if (tokens[i] == "Alt") b.alt = true;
    if (tokens[i] == "Shift") b.shift = true;
  }
  const std::string& key = tokens.back();
  // Mouse bindings keep vk 0, so in onInput only button events reach them.
  if (key == "Mouse4" || key == "Mouse5") {
    b.mouse = key == "Mouse4" ? 1 : 2;
    return b;
  }
  auto it = keyCodes().find(key);
  if (it == keyCodes().end()) return std::nullopt;
  b.vk = it->second;
  return b;
}

void hotkeyTable::setHotkeys(const std::string& text) {
  // Parsing without exceptions gives a discarded value for bad text, which is neither object nor
  // null. The text "null" passes and has no items, so it clears every binding.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() && !j.is_null()) return;  // a text that is not JSON is discarded too
  // Any value other than a string or null, such as a number, rejects the whole text before
  // anything changes.
  for (const auto& [action, combo] : j.items())
    if (!combo.is_string() && !combo.is_null()) return;
  std::map<std::string, binding> next;
  for (const auto& [action, combo] : j.items()) {
    if (!combo.is_string()) continue;  // null: unbound
    auto b = parseCombo(combo.get<std::string>(), action == "ptt");
    // Combinations that do not parse are skipped before the limit checks, so they count toward
    // neither limit.
    if (!b) continue;
    if (action.size() > maxActionBytes)
      return startLogLimited("hotkeys refused", "hotkeys refused: an action id is longer than " +
                                                    std::to_string(maxActionBytes) + " bytes");
    // Checked before adding: with 64 entries already in next, a 65th valid binding refuses the
    // text.
    if (next.size() == maxHotkeys)
      return startLogLimited("hotkeys refused",
                             "hotkeys refused: more than " + std::to_string(maxHotkeys) + " bindings");
    next.emplace(action, *b);
  }
  std::lock_guard lock(hotkeyMu);
  hotkeys = std::move(next);
  // Press states and the watchdog count start over with the new table.
  hotkeyDown.clear();
  pttUpTicks = 0;
}

void hotkeyTable::onInput(std::uint32_t vk, int mouse, bool down) {
  // An event with neither a key nor a button would pass the filter below for every binding.
  if (vk == 0 && mouse == 0) return;
  const KeyState::modifiers mods = keys_.held();  // before the lock: the platform call may be slow
  std::vector<std::pair<std::string, bool>> events;
  {
    std::lock_guard lock(hotkeyMu);
    for (const auto& [action, b] : hotkeys) {
      if ((vk != 0 && vk != b.vk) || (mouse != 0 && mouse != b.mouse)) continue;
      bool& pressed = hotkeyDown[action];
      if (b.hold) {
        // Hold bindings ignore modifiers and fire only on a change, so repeated downs while
        // pressed fire nothing.
        if (down != pressed) {
          pressed = down;
          pttUpTicks = 0;
          events.emplace_back(action, down);
        }
      } else if (down) {
        // Modifiers must match exactly: Ctrl+KeyM does not fire while Shift is also held, and it
        // fires once per press.
        if (!pressed && mods.ctrl == b.ctrl && mods.alt == b.alt && mods.shift == b.shift) {
          pressed = true;
          events.emplace_back(action, true);
        }
      } else {
        pressed = false;  // releases of press bindings are not reported
      }
    }
  }
  for (const auto& [action, d] : events) fire_(action, d);
}

void hotkeyTable::watchdogTick() {
  bool release = false;
  {
    std::lock_guard lock(hotkeyMu);
    auto it = hotkeys.find("ptt");
    auto down = hotkeyDown.find("ptt");
    if (it == hotkeys.end() || down == hotkeyDown.end() || !down->second) {
      pttUpTicks = 0;
    } else if (keys_.isDown(it->second.vk, it->second.mouse)) {
      pttUpTicks = 0;
    } else if (++pttUpTicks >= 2) {
      down->second = false;
      pttUpTicks = 0;
      release = true;
    }
  }
  if (release) fire_("ptt", false);
}

bool hotkeyTable::bound(const std::string& action) {
  std::lock_guard lock(hotkeyMu);
  return hotkeys.count(action) > 0;
}

std::map<std::string, binding> hotkeyTable::bindings() {
  std::lock_guard lock(hotkeyMu);
  return {hotkeys.begin(), hotkeys.end()};
}

std::string hotkeyScript(const std::string& action, bool down) {
  // The call runs only when the page has defined window.__tnHotkey.
  return "window.__tnHotkey&&window.__tnHotkey(" + jsQuote(action) + (down ? ",true)" : ",false)");
}

}  // namespace talvorn
