#pragma once
// The program's own pages, shown when the server cannot be reached or its page does not load.
#include <string>
#include <string_view>

namespace talvorn {

// Fills a page: the first "{{URL}}" with the origin, escaped for HTML (the page may call the bridge,
// so the origin must never become markup), and every "{{GPU}}" with "true" or "false".
std::string fillPage(std::string_view page, const std::string& origin, bool safeMode);

// In Persian when `lang` is "fa", else in English.
std::string unreachablePage(const std::string& lang, const std::string& origin);
std::string notLoadedPage(const std::string& lang, const std::string& origin, bool safeMode);

}  // namespace talvorn
