/*
 * Byte-string helpers for trimming, splitting, base64 and escaping, plus UTF-8 handling built on
 * nextCodePoint. validUTF8, jsQuote and the cuts work with it, and any byte it refuses comes back
 * as U+FFFD with length 1, so a walk moves on one byte.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace talvorn {

std::string toLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trimSpace(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::vector<std::string> splitAll(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // Every separator ends a piece and the rest is always pushed, so "" gives one empty piece and
  // "a,,b" gives "a", "", "b".
  for (size_t at; (at = s.find(sep, start)) != std::string::npos; start = at + 1)
    out.push_back(s.substr(start, at - start));
  out.push_back(s.substr(start));
  return out;
}

std::string base64Encode(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    std::uint32_t bits = 0;
    for (size_t k = 0; k < 3; ++k) bits = bits << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    // n input bytes give n+1 alphabet characters and the rest '='. For the one trailing byte "M"
    // (0x4d), bits is 0x4d0000 and the output is "TQ==".
    for (size_t k = 0; k < 4; ++k) out += k <= n ? alphabet[bits >> (18 - 6 * k) & 63] : '=';
  }
  return out;
}

namespace {
bool continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}
}  // namespace

std::string_view cutUTF8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t end = maxBytes;
  // Back to the first byte of the sequence the cut falls in; a whole sequence before it stays.
  while (end > 0 && continuation(s[end])) --end;
  return s.substr(0, end);
}

std::string_view tailUTF8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t begin = s.size() - maxBytes;
  while (begin < s.size() && continuation(s[begin])) ++begin;
  return s.substr(begin);
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding is counted only in the last group: "xx==" gives 2 and "xxx=" gives 1. A '=' anywhere
    // else reaches value() and fails the whole decode.
    const size_t pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    std::uint32_t bits = 0;
    for (size_t k = 0; k < 4 - pad; ++k) {
      int v = value(text[i + k]);
      if (v < 0) return std::nullopt;
      bits = bits << 6 | static_cast<std::uint32_t>(v);
    }
    bits <<= 6 * pad;
    // The padded group's spare bits must be zero: one text per byte string.
    if ((pad == 1 && (bits & 0xff)) || (pad == 2 && (bits & 0xffff))) return std::nullopt;
    out += static_cast<char>(bits >> 16);
    if (pad < 2) out += static_cast<char>(bits >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(bits & 0xff);
  }
  return out;
}

std::pair<char32_t, size_t> nextCodePoint(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  // Lead bytes 0xc0 and 0xc1 would only start overlong forms, and 0xf5 and above lie past
  // U+10FFFF, so like stray continuation bytes they get no length.
  size_t n = c >= 0xf5 ? 0 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0xfffd, 1};
  // The lead byte keeps 7-n payload bits: mask 0x1f for two bytes, 0x0f for three, 0x07 for four.
  char32_t cp = c & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return {0xfffd, 1};
    cp = cp << 6 | (b(i + k) & 0x3f);
  }
  const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  // Overlong forms such as E0 80 80 (value 0, below 0x800), values past U+10FFFF and UTF-16
  // surrogates are refused one byte at a time.
  if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {0xfffd, 1};
  return {cp, n};
}

std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = nextCodePoint(s, i);
    // A correctly encoded U+FFFD has length 3 and is copied; only a refused byte, with length 1,
    // becomes the three-byte replacement.
    if (cp == 0xfffd && len == 1)
      out += "\xEF\xBF\xBD";
    else
      out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

namespace {

void appendUnit(std::string& out, unsigned unit) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u%04x", unit);
  out += buf;
}

}  // namespace

std::string jsQuote(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = nextCodePoint(s, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Remaining C0 controls and DEL use the two-digit \x escape, which a JavaScript string
        // literal accepts.
        if (cp < 0x20 || cp == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
          out += buf;
        } else if (cp == 0x2028 || cp == 0x2029 || cp == 0xfffd) {
          appendUnit(out, static_cast<unsigned>(cp));
        } else if (cp > 0xffff) {
          appendUnit(out, 0xd800 + ((static_cast<unsigned>(cp) - 0x10000) >> 10));
          appendUnit(out, 0xdc00 + ((static_cast<unsigned>(cp) - 0x10000) & 0x3ff));
        } else {
          out.append(s, i, len);
        }
    }
    i += len;
  }
  return out + "\"";
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Works byte by byte. UTF-8 multi-byte sequences never contain these five ASCII characters, so
  // they are copied intact.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace talvorn
