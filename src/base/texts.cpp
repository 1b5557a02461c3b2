/*
 * Builds the program's messages in English or Persian: userText returns the English text unless
 * the language is "fa", and then returns the Persian text passed through rightToLeft. crashMessage
 * first puts the error into its template for the chosen language, then gives that same text as
 * both arguments, so userText only decides whether the marks are added.
 */
#include "base/texts.h"

namespace talvorn {

namespace {

// Persian texts that begin with a Latin word would otherwise be laid out left to right: every line
// starts with a right-to-left mark.
std::string rightToLeft(const std::string& text) {
  static const std::string rlm = "\u200F";
  // Example: "ab\ncd" becomes mark, "ab", newline, mark, "cd"; a trailing newline still gets a
  // mark after it.
  std::string out = rlm;
  for (char c : text) {
    out += c;
    if (c == '\n') out += rlm;
  }
  return out;
}

}  // namespace

std::string userText(const std::string& lang, const std::string& en, const std::string& fa) {
  return lang == "fa" ? rightToLeft(fa) : en;
}

std::string crashMessage(const std::string& lang, const std::string& error) {
  static const std::string en = "TALVORN crashed:\n%v\n\nSee start.log in the TALVORN-data folder";
  static const std::string fa = "TALVORN خطا داد:\n%v\n\nفایل start.log در پوشهی TALVORN-data";
  std::string text = lang == "fa" ? fa : en;
  // Only the first "%v" is replaced, so an error text that itself holds "%v" is kept as it is.
  text.replace(text.find("%v"), 2, error);
  return userText(lang, text, text);
}

std::string runtimeMissingMessage(const std::string& lang) {
  return userText(lang,
                  "Microsoft Edge WebView2 Runtime is not installed.\nAfter OK its download page opens; "
                  "install the Evergreen version and start the app again.",
                  "Microsoft Edge WebView2 Runtime روی این سیستم نصب نیست.\nبعد از OK صفحهی دانلودش باز "
                  "میشود؛ نسخهی Evergreen را نصب کنید و دوباره برنامه را اجرا کنید.");
}

std::string noDisplayMessage(const std::string& lang) {
  return userText(
      lang, "TALVORN cannot open its window: no display was found.\nStart it from your desktop session.",
      "TALVORN نمیتواند پنجرهاش را باز کند: نمایشگری پیدا نشد.\nبرنامه را از داخل میز کار خود اجرا کنید.");
}

std::string engineFailedMessage(const std::string& lang) {
  return userText(
      lang,
      "TALVORN cannot start its browser engine (WebKitGTK).\nReinstall the program's packages and "
      "start it again.",
      "TALVORN نمیتواند موتور مرورگرش (WebKitGTK) را اجرا کند.\nبستههای برنامه را دوباره نصب کنید و "
      "برنامه را دوباره اجرا کنید.");
}

}  // namespace talvorn
