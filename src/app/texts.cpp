/*
 * Picks the program's user-facing texts by language, with "fa" choosing Persian and any other code
 * English, and fills the error into the crash text.
 */
#include "app/texts.h"

namespace talvorn {

// Returns a reference to one of its arguments, so the chosen string must outlive the caller's use
// of it; crashMessage copies it first.
const std::string& userText(const std::string& lang, const std::string& en, const std::string& fa) {
  return lang == "fa" ? fa : en;
}

std::string crashMessage(const std::string& lang, const std::string& error) {
  static const std::string en = "TALVORN crashed:\n%v\n\nSee start.log in the TALVORN-data folder";
  static const std::string fa = "TALVORN خطا داد:\n%v\n\nفایل start.log در پوشهی TALVORN-data";
  std::string text = userText(lang, en, fa);
  // Both templates hold %v exactly once, so find never gives npos here.
  return text.replace(text.find("%v"), 2, error);
}

std::string runtimeMissingMessage(const std::string& lang) {
  return userText(lang,
                  "Microsoft Edge WebView2 Runtime is not installed.\nAfter OK its download page opens; "
                  "install the Evergreen version and start the app again.",
                  "Microsoft Edge WebView2 Runtime روی این سیستم نصب نیست.\nبعد از OK صفحهی دانلودش باز "
                  "میشود؛ نسخهی Evergreen را نصب کنید و دوباره برنامه را اجرا کنید.");
}

}  // namespace talvorn
