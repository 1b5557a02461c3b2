#pragma once
// The page's hotkeys: which keys and extra mouse buttons trigger which of its actions, matched against
// every input event of the desktop. The platform's hooks feed `onInput`; the matches go to `fire`.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace talvorn {

// One parsed combination: a key (Windows virtual-key code) or an extra mouse button (1 or 2).
struct binding {
  std::uint32_t vk = 0;
  int mouse = 0;
  bool ctrl = false, alt = false, shift = false;  // must be held (press bindings only)
  bool hold = false;                              // press and release reported ("ptt")
  bool operator==(const binding&) const = default;
};

// More than anyone binds: every input event of the desktop walks the table, and each match runs a
// script in the page.
inline constexpr std::size_t maxHotkeys = 64;
inline constexpr std::size_t maxActionBytes = 64;

// Key-code names of the UI Events standard → virtual-key codes (110 names).
const std::map<std::string, std::uint32_t>& keyCodes();

// "Ctrl+Shift+KeyM", "Mouse4": modifiers before the last "+" (exactly Ctrl, Alt, Shift; others
// ignored), then the key. Unset when the combination does not parse.
std::optional<binding> parseCombo(const std::string& combo, bool hold);

// The asynchronous input state of the platform, as it is now.
class KeyState {
 public:
  virtual ~KeyState() = default;
  struct modifiers {
    bool ctrl = false, alt = false, shift = false;
  };
  virtual modifiers held() const = 0;
  // Whether the key (`vk` non-zero) or the extra mouse button is physically down.
  virtual bool isDown(std::uint32_t vk, int mouse) const = 0;
};

// The bindings in force and their pressed states. Every method may be called from any thread.
class hotkeyTable {
 public:
  using fireFn = std::function<void(const std::string& action, bool down)>;
  hotkeyTable(const KeyState& keys, fireFn fire) : keys_(keys), fire_(std::move(fire)) {}

  // Replaces every binding from the page's JSON object (action id → combination); a text that does
  // not decode changes nothing, a combination that does not parse drops only its own action. More
  // than maxHotkeys bindings, or an action id longer than maxActionBytes, refuse the whole text: it
  // changes nothing and is logged.
  void setHotkeys(const std::string& text);
  // One input event: a key (`vk`, mouse 0) or an extra mouse button (`vk` 0); fires its matches.
  void onInput(std::uint32_t vk, int mouse, bool down);
  // The release watchdog's tick (every 80 ms): a held "ptt" whose input reads up on two ticks in a
  // row is released. One reading is not enough: right after a press the asynchronous state may not
  // include it yet.
  void watchdogTick();
  // Whether `action` has a binding now (the elevation watch asks for "ptt").
  bool bound(const std::string& action);
  // The bindings now, by action.
  std::map<std::string, binding> bindings();

 private:
  const KeyState& keys_;
  const fireFn fire_;
  std::mutex hotkeyMu;
  std::map<std::string, binding> hotkeys;  // under hotkeyMu
  std::map<std::string, bool> hotkeyDown;  // under hotkeyMu; missing reads as false
  int pttUpTicks = 0;                      // under hotkeyMu
};

// The script that hands one hotkey event to the page.
std::string hotkeyScript(const std::string& action, bool down);

}  // namespace talvorn
