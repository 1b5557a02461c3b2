#pragma once
// The program's own user-facing texts, in English and Persian.
#include <string>

namespace talvorn {

// "fa" is Persian, everything else English.
const std::string& userText(const std::string& lang, const std::string& en, const std::string& fa);
std::string crashMessage(const std::string& lang, const std::string& error);
std::string runtimeMissingMessage(const std::string& lang);
}  // namespace talvorn
