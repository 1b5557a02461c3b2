#include "base/texts.h"

#include <gtest/gtest.h>

#include <string>

namespace talvorn {
namespace {

const std::string rlm = "\u200F";

// The error text stands where the message has its place for it, in both languages, and no
// placeholder is left.
TEST(Texts, CrashMessageCarriesTheError) {
  const std::string error = "SIGSEGV\n  #0 talvorn(+0x10)";
  EXPECT_EQ(crashMessage("en", error),
            "TALVORN crashed:\nSIGSEGV\n  #0 talvorn(+0x10)\n\nSee start.log in the TALVORN-data folder");
  const std::string fa = crashMessage("fa", error);
  EXPECT_NE(fa.find(rlm + "SIGSEGV\n" + rlm + "  #0 talvorn(+0x10)\n"), std::string::npos) << fa;
  for (const std::string& m : {crashMessage("en", error), fa})
    EXPECT_EQ(m.find("%v"), std::string::npos) << m;
}

// Persian texts begin every line, empty ones included, with a right-to-left mark; English ones have none.
TEST(Texts, PersianLinesBeginRightToLeft) {
  for (const std::string lang : {"fa", "en"}) {
    for (const std::string& text : {crashMessage(lang, "a\nb"), runtimeMissingMessage(lang),
                                    noDisplayMessage(lang), engineFailedMessage(lang)}) {
      SCOPED_TRACE(text);
      for (size_t pos = 0;; ++pos) {
        EXPECT_EQ(text.compare(pos, rlm.size(), rlm) == 0, lang == "fa") << "line at " << pos;
        if ((pos = text.find('\n', pos)) == std::string::npos) break;
      }
    }
  }
}

}  // namespace
}  // namespace talvorn
