#pragma once
// Small text helpers shared by every layer.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvorn {

// ASCII letters to lower case; other bytes unchanged.
std::string toLower(std::string s);
// Removes ASCII white space at both ends.
std::string trimSpace(const std::string& s);
std::string trimTrailingSlashes(std::string s);
// The text safe to stand in HTML content or a quoted attribute: & < > " ' as character references.
std::string htmlEscape(std::string_view s);
// The pieces between every `sep`, empty ones kept ("a++b" gives "a", "", "b"; "" gives one "").
std::vector<std::string> splitAll(const std::string& s, char sep);

// The code point that starts at s[i] and its length in bytes; U+FFFD and 1 for a byte that starts no
// well-formed UTF-8 sequence (overlong forms, surrogates and what lies above U+10FFFF included).
std::pair<char32_t, size_t> nextCodePoint(std::string_view s, size_t i);
// The text with every such byte replaced by U+FFFD.
std::string validUTF8(std::string_view s);

// The bytes of standard base64 text (RFC 4648 alphabet, "=" padding to a multiple of 4 characters);
// nothing for anything else: white space, URL-safe letters, missing or misplaced padding, or bits
// left over in the last character.
std::optional<std::string> base64Decode(std::string_view text);
// The bytes as standard base64 text, with "=" padding.
std::string base64Encode(std::string_view bytes);
// The longest start of `s` that is at most `maxBytes` long and does not end inside a UTF-8 sequence.
std::string_view cutUTF8(std::string_view s, size_t maxBytes);
// The longest end of `s` that is at most `maxBytes` long and does not begin inside a UTF-8 sequence.
std::string_view tailUTF8(std::string_view s, size_t maxBytes);

// The text as a double-quoted script string literal, valid JavaScript whatever it holds: backslash
// before a double quote or backslash, control characters escaped (\n, \t, \x1b...), U+2028 and
// U+2029 escaped, characters outside the BMP written as surrogate pairs, bytes that are not UTF-8 as
// U+FFFD; every other character as it is. The one quoting function of every script the program builds.
std::string jsQuote(const std::string& s);

}  // namespace talvorn
