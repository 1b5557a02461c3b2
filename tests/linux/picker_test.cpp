// The dialog's patterns as GTK matches them: in any letter case, "*.*" as every file.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cctype>
#include <string>

#include "capture/picker/picker.h"
#include "capture/picker/picker_gtk.h"

namespace talvorn {
namespace {

bool matches(const std::string& pattern, const char* name) {
  GtkFileFilter* f = gtk_file_filter_new();
  g_object_ref_sink(f);
  gtk_file_filter_add_pattern(f, anyCasePattern(pattern).c_str());
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name;
  const bool m = gtk_file_filter_filter(f, &info);
  g_object_unref(f);
  return m;
}

TEST(GtkFilePatterns, MatchInAnyLetterCase) {
  const struct {
    std::string pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.mp3", "song.mp3", true}, {"*.mp3", "SONG.MP3", true},     {"*.mp3", "Song.Mp3", true},
      {"*.m4a", "a.M4A", true},    {"*.mp3", "song.mp4", false},    {"*.mp3", "song.mp3.txt", false},
      {"*.*", "README", true},     {"*.*", "archive.tar.gz", true},
  };
  for (const auto& c : cases) EXPECT_EQ(matches(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  // Every pattern the dialog offers for audio finds its own extension in capitals.
  const pickRequest audio = pickDialogFor("audio", "en");
  for (const auto& p : audio.filters[0].patterns) {
    std::string upper = "X" + p.substr(1);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(matches(p, upper.c_str())) << p;
  }
}

}  // namespace
}  // namespace talvorn
