/*
 * Writes desktop entry text. It quotes a program path for the Exec key and turns key-value pairs
 * into a [Desktop Entry] group. Input the format cannot hold is refused.
 */
#include "base/desktopentry_linux.h"

#include "base/text.h"

namespace talvorn {

result<std::string> desktopExecProgram(const std::string& path) {
  if (path.find('=') != std::string::npos) return fail("an equals sign in the program's path: " + path);
  std::string q = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
    // For example, /opt/100%/run becomes "/opt/100%%/run".
    if (c == '%') q += '%';
    q += c;
  }
  return q + "\"";
}

result<std::string> desktopEntry(const std::vector<std::pair<std::string, std::string>>& keys) {
  std::string text = "[Desktop Entry]\n";
  for (const auto& [key, value] : keys) {
    text += key + "=";
    for (size_t i = 0; i < value.size();) {
      auto [cp, len] = nextCodePoint(value, i);
      // C0, DEL and C1 controls are refused; a one-byte U+FFFD marks a byte that is not UTF-8,
      // while a real three-byte U+FFFD passes.
      if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f) || (cp == 0xfffd && len == 1))
        return fail("the desktop entry's " + key +
                    " cannot hold a control character or a byte that is not UTF-8: " + value);
      if (cp == '\\')
        text += "\\\\";
      else if (cp == ' ' && i == 0)
        text += "\\s";
      else
        text.append(value, i, len);
      i += len;
    }
    text += '\n';
  }
  return text;
}

}  // namespace talvorn
