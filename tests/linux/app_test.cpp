/*
 * Linux checks of two base helpers against the real file system, each in a fresh folder from
 * privateDir: the autostart switch, which writes and removes an XDG autostart entry, and
 * writeFileAtomic, which replaces a file's content. Each test removes its folder at the end; the
 * autostart test also unsets the variable it set.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/autostart.h"
#include "base/os.h"

namespace talvorn {
namespace {
namespace fs = std::filesystem;

// A new folder of this test's own: runs side by side never share one.
fs::path privateDir() {
  std::string tmpl = (fs::temp_directory_path() / "talvorn-linux-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so the string's own writable buffer is passed.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

TEST(Autostart, XdgEntryRunsTheQuotedExecutableToTheTray) {
  fs::path home = privateDir();
  // Set before platformAutostart is called, so the entry lands under home/autostart, where it is
  // read back below.
  setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  auto autostart = platformAutostart();
  EXPECT_FALSE(autostart->on());
  EXPECT_TRUE(autostart->set(true).ok());
  EXPECT_TRUE(autostart->on());
  std::ifstream in(home / "autostart" / "talvorn.desktop");
  std::string entry(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(entry.find("\nExec=\"" + exePath() + "\" --tray\n"), std::string::npos) << entry;
  // rfind at position 0 tests a prefix: the entry must begin with its group header.
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_TRUE(autostart->set(false).ok());
  EXPECT_FALSE(autostart->on());
  unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(home);
}

TEST(Files, AtomicWriteLeavesOnlyTheTarget) {
  fs::path dir = privateDir();
  std::string path = (dir / "desktop.json").string();
  ASSERT_TRUE(writeFileAtomic(path, "one").ok());
  ASSERT_TRUE(writeFileAtomic(path, "two").ok());
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "two");
  // One entry only: neither write left a temporary file beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1);
  // A missing parent folder makes the write fail; it is not created.
  EXPECT_FALSE(writeFileAtomic((dir / "missing" / "x").string(), "y").ok());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace talvorn
