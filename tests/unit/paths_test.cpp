/*
 * Tests for where the program finds its server, where it keeps its data and how it empties the
 * browser's cache. serverURL takes the command line and, as the cases show, prefers a valid
 * http(s) origin given as an argument, then the text of server.txt in the program folder, then
 * build::defaultOrigin. clearCache takes a profile folder, a sleep function and, optionally, a
 * remover whose result says whether a folder went. It retries the whole set of folders while one
 * stays locked.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/cache.h"
#include "base/os.h"
#include "build_config.h"

namespace talvorn {
namespace {
namespace fs = std::filesystem;

TEST(ServerURL, Precedence) {
  fs::path serverTxt = fs::path(exeDir()) / "server.txt";
  // Removing any server.txt first means these checks see only arguments and the build default.
  fs::remove(serverTxt);
  EXPECT_EQ(serverURL({}), build::defaultOrigin);
  EXPECT_EQ(serverURL({"https://a.test///"}), "https://a.test");
  // An upper-case scheme is not accepted from the command line, so the default is used.
  EXPECT_EQ(serverURL({"HTTPS://a.test"}), build::defaultOrigin);

  struct Case {
    std::string file;
    std::string expect;
  };
  // File text is trimmed of surrounding whitespace and trailing slashes; empty text, another
  // scheme, a fragment of a scheme or an oversized file all fall back to the default.
  const Case cases[] = {
      {"https://b.test///\n", "https://b.test"},
      {"  \thttp://c.test:8080/ \r\n", "http://c.test:8080"},
      {"", build::defaultOrigin},
      {"ftp://d.test", build::defaultOrigin},
      {"htt", build::defaultOrigin},
      {"https://big.test" + std::string(9000, ' '), build::defaultOrigin},  // not one we wrote
  };
  for (const Case& c : cases) {
    std::ofstream(serverTxt, std::ios::binary) << c.file;
    // "--tray" is not an address, so the file's text decides.
    EXPECT_EQ(serverURL({"--tray"}), c.expect) << c.file;
  }
  std::ofstream(serverTxt, std::ios::binary) << "https://b.test";
  EXPECT_EQ(serverURL({"https://a.test/"}), "https://a.test");  // the argument wins
  fs::remove(serverTxt);
}

TEST(DataDir, WritableProgramFolderKeepsDataBesideItWithoutLeftovers) {
  std::string dir = dataDir();
  // The per-process program folder is writable, so the data folder sits directly beside the
  // program.
  EXPECT_EQ(dir, (fs::path(exeDir()) / "TALVORN-data").string());
  // rfind(".w", 0) == 0 is a prefix test: no entry may start with ".w".
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_NE(e.path().filename().string().rfind(".w", 0), 0u) << e.path();
}

TEST(CacheClearing, RemovesTheCacheFoldersAndKeepsTheProfile) {
  fs::path profile = fs::path(exeDir()) / "cache-test" / "EBWebView";
  fs::remove_all(profile.parent_path());
  for (const char* d :
       {"Default/Cache/x", "Default/Code Cache", "Default/Service Worker/a/b",
        "Default/serviceworkers/Scripts", "Default/Cookies", "GrShaderCache", "ShaderCache", "Local State"})
    fs::create_directories(profile / d);
  int sleeps = 0;
  // With the default remover and nothing locked, one attempt removes everything and no sleep
  // happens.
  clearCache(profile.string(), [&](std::chrono::milliseconds) { ++sleeps; });
  EXPECT_EQ(sleeps, 0);
  for (const char* gone : {"Default/Cache", "Default/Code Cache", "Default/Service Worker",
                           "Default/serviceworkers", "GrShaderCache", "ShaderCache"})
    EXPECT_FALSE(fs::exists(profile / gone)) << gone;
  // Cookies and Local State are not cache and must stay.
  EXPECT_TRUE(fs::exists(profile / "Default/Cookies"));
  EXPECT_TRUE(fs::exists(profile / "Local State"));
  fs::remove_all(profile.parent_path());
}

// A folder the browser still holds is tried again 300 ms later, up to 15 attempts in all; the shader
// caches are removed once after that, whatever happened.
TEST(CacheClearing, RetriesWhileAFolderStaysLocked) {
  struct row {
    int lockedAttempts;  // how many attempts find "Code Cache" locked
    int attempts;
  };
  // row{1, 2}: locked on the first attempt and freed on the second, so one sleep; row{100, 15}:
  // never freed, so attempts stop at 15 with 14 sleeps.
  for (const row r : {row{1, 2}, row{14, 15}, row{100, 15}}) {
    SCOPED_TRACE(r.lockedAttempts);
    std::vector<std::string> calls;
    std::vector<long long> sleeps;
    int codeCacheTries = 0;
    clearCache(
        "P", [&](std::chrono::milliseconds d) { sleeps.push_back(d.count()); },
        [&](const std::string& path) {
          std::string name = fs::path(path).filename().string();
          calls.push_back(name);
          // true means the folder was removed; "Code Cache" reports failure until its own try
          // count passes lockedAttempts.
          return name != "Code Cache" || ++codeCacheTries > r.lockedAttempts;
        });
    // One 300 ms sleep between attempts, none after the last.
    EXPECT_EQ(sleeps, std::vector<long long>(static_cast<size_t>(r.attempts - 1), 300));
    // Six folders per attempt plus the two shader caches once at the end: two attempts give 2 * 6
    // + 2 = 14 calls.
    ASSERT_EQ(calls.size(), static_cast<size_t>(r.attempts) * 6 + 2);
    // Every attempt tries every folder, in order, not only the locked one.
    EXPECT_EQ(std::vector<std::string>(calls.end() - 8, calls.end()),
              (std::vector<std::string>{"Cache", "Code Cache", "GPUCache", "Service Worker", "serviceworkers",
                                        "CacheStorage", "GrShaderCache", "ShaderCache"}));
  }
}

}  // namespace
}  // namespace talvorn
