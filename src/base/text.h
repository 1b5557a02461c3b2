#pragma once
// Small text helpers shared by every layer.
#include <string>
#include <string_view>

namespace talvorn {

// ASCII letters to lower case; other bytes unchanged.
std::string toLower(std::string s);
// Removes ASCII white space at both ends.
std::string trimSpace(const std::string& s);
std::string trimTrailingSlashes(std::string s);
// The text safe to stand in HTML content or a quoted attribute: & < > " ' as character references.
std::string htmlEscape(std::string_view s);

}  // namespace talvorn
