#pragma once
// Small text helpers shared by every layer.
#include <string>

namespace talvorn {

// ASCII letters to lower case; other bytes unchanged.
std::string toLower(std::string s);
// Removes ASCII white space at both ends.
std::string trimSpace(const std::string& s);
std::string trimTrailingSlashes(std::string s);

}  // namespace talvorn
