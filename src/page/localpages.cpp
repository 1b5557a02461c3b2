/*
 * Fills the program's own HTML pages, chosen by language, with the safe-mode flag and the escaped
 * server origin.
 */
#include "page/localpages.h"

#include "base/text.h"
#include "local_pages.h"

namespace talvorn {

std::string fillPage(std::string_view page, const std::string& origin, bool safeMode) {
  std::string out(page);
  const std::string gpu = safeMode ? "true" : "false";
  // The search resumes after the inserted "true" or "false", so each placeholder is replaced once;
  // the unreachable page always gets "false".
  for (auto at = out.find("{{GPU}}"); at != std::string::npos; at = out.find("{{GPU}}", at + gpu.size()))
    out.replace(at, 7, gpu);
  // Last, so that nothing in the origin is taken for a placeholder.
  if (auto at = out.find("{{URL}}"); at != std::string::npos) out.replace(at, 7, htmlEscape(origin));
  return out;
}

std::string unreachablePage(const std::string& lang, const std::string& origin) {
  return fillPage(lang == "fa" ? assets::unreachable_fa : assets::unreachable_en, origin, false);
}

std::string notLoadedPage(const std::string& lang, const std::string& origin, bool safeMode) {
  return fillPage(lang == "fa" ? assets::notloaded_fa : assets::notloaded_en, origin, safeMode);
}

}  // namespace talvorn
