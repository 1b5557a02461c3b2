#pragma once
// The program's own user-facing texts, in English and Persian.
#include <string>

namespace talvorn {

// "fa" is Persian (every line begins with a right-to-left mark), everything else English.
std::string userText(const std::string& lang, const std::string& en, const std::string& fa);
std::string crashMessage(const std::string& lang, const std::string& error);
std::string runtimeMissingMessage(const std::string& lang);
// Linux: no display to open the window on / the browser engine did not start.
std::string noDisplayMessage(const std::string& lang);
std::string engineFailedMessage(const std::string& lang);
}  // namespace talvorn
