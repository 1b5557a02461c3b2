// Files of the data folder against the real file system: what others may plant there (links, pipes,
// giant files, folders of another user) is refused, never followed or waited on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/os.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/startlog.h"
#include "build_config.h"

namespace talvorn {
namespace {
namespace fs = std::filesystem;

constexpr uid_t otherUser = 65534;  // nobody

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A scratch folder of the test's own, and the program folder pointed at it.
class DataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("talvorn-files-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    processDir = exeDir();
    setExeDirForTest(dir.string());
    outside = dir / "victim";
    std::ofstream(outside) << "another user's file";
  }
  void TearDown() override {
    setExeDirForTest(processDir);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Puts `kind` at `p`: "link" to the victim file, "fifo", "folder", or a regular file of `size` bytes.
  void plant(const fs::path& p, const std::string& kind, std::size_t size = 0) {
    fs::create_directories(p.parent_path());
    if (kind == "link")
      fs::create_symlink(outside, p);
    else if (kind == "fifo")
      ASSERT_EQ(mkfifo(p.c_str(), 0666), 0);
    else if (kind == "folder")
      fs::create_directories(p);
    else
      std::ofstream(p, std::ios::binary) << std::string(size, 'x');
  }

  fs::path dir, outside;
  std::string processDir;
};

TEST_F(DataFolder, ReadersTakeOnlyRegularFilesWithinTheLimit) {
  struct row {
    const char* kind;
    std::size_t size;
    bool whole, tail;  // whether readFileLimited(…, 100) and readFileTail(…, 100) succeed
  };
  const row rows[] = {
      {"file", 100, true, true}, {"file", 101, false, true},  {"link", 0, false, false},
      {"fifo", 0, false, false}, {"folder", 0, false, false},
  };
  int n = 0;
  for (const row& r : rows) {
    fs::path p = dir / ("f" + std::to_string(n++));
    plant(p, r.kind, r.size);
    SCOPED_TRACE(std::string(r.kind) + " " + std::to_string(r.size));
    auto whole = readFileLimited(p.string(), 100);
    EXPECT_EQ(whole.ok(), r.whole);
    if (whole) {
      EXPECT_EQ(whole->size(), r.size);
    }
    auto tail = readFileTail(p.string(), 100);
    EXPECT_EQ(tail.ok(), r.tail);
  }
  EXPECT_FALSE(readFileLimited((dir / "missing").string(), 100).ok());
}

TEST_F(DataFolder, TailBeginsAtALineStartWithinTheLimit) {
  fs::path p = dir / "log";
  std::ofstream(p, std::ios::binary) << std::string(5000, 'a') << "\nfirst\nsecond\n";
  EXPECT_EQ(*readFileTail(p.string(), 12), "second\n");         // "irst\n" was cut: left out
  EXPECT_EQ(*readFileTail(p.string(), 13), "first\nsecond\n");  // begins right after a line feed
  std::ofstream(p, std::ios::binary) << "ab\ncd\n";             // one byte over the limit
  EXPECT_EQ(*readFileTail(p.string(), 5), "cd\n");
  std::ofstream(p, std::ios::binary) << "short\n";
  EXPECT_EQ(*readFileTail(p.string(), 100), "short\n");
}

TEST_F(DataFolder, PlantedFilesAreNeitherFollowedNorWaitedOn) {
  const fs::path data = dir / "TALVORN-data";
  for (const char* kind : {"link", "fifo"}) {
    SCOPED_TRACE(kind);
    fs::remove_all(data);
    fs::remove(dir / "server.txt");
    plant(data / "start.log", kind);
    plant(data / "desktop.json", kind);
    plant(dir / "server.txt", kind);
    startLog("window ready, running");
    EXPECT_EQ(prevCrash(), "");
    EXPECT_EQ(serverURL({}), build::defaultOrigin);
    {
      std::lock_guard lock(cfgMu);
      cfg = settings{};
    }
    loadCfg();
    EXPECT_EQ(cfg, settings{});
    EXPECT_EQ(slurp(outside), "another user's file");
  }
  // A save replaces a planted link by a file of its own; the link's target stays as it was.
  fs::remove_all(data);
  plant(data / "desktop.json", "link");
  loadCfg();
  ASSERT_TRUE(saveCfg().ok());
  EXPECT_FALSE(fs::is_symlink(data / "desktop.json"));
  EXPECT_EQ(slurp(outside), "another user's file");
}

TEST_F(DataFolder, CrashDetectionReadsOnlyTheEndOfAGiantLog) {
  const fs::path log = dir / "TALVORN-data" / "start.log";
  plant(log, "file");
  // Sparse: a 4 GiB file costs nothing on disk, and would cost that much memory if read whole.
  ASSERT_EQ(truncate(log.c_str(), 4LL << 30), 0);
  std::ofstream(log, std::ios::binary | std::ios::app)
      << "\n2025-03-07 09:05:03 start 2.6.42 args=\n2025-03-07 09:05:04 window ready, running\n";
  EXPECT_EQ(prevCrash(), "2025-03-07 09:05:03 start 2.6.42 args=\n2025-03-07 09:05:04 window ready, running");
}

TEST_F(DataFolder, SettingsWriteLeavesNoStaleTempAndFollowsNoPlantedOne) {
  const fs::path file = dir / "desktop.json";
  plant(dir / "desktop.json.tmp-0000000000000001", "file", 3);  // left by a write that was cut short
  plant(dir / "desktop.json.tmp-0000000000000002", "link");
  plant(dir / "desktop.json.tmp", "link");  // the name every write once used
  ASSERT_TRUE(writeFileAtomic(file.string(), "{}").ok());
  EXPECT_EQ(slurp(file), "{}");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(slurp(outside), "another user's file");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The stale file is gone; the link is not a file of ours and stays (never written through).
  EXPECT_EQ(names, (std::vector<std::string>{"desktop.json", "desktop.json.tmp",
                                             "desktop.json.tmp-0000000000000002", "victim"}));
}

TEST_F(DataFolder, PrivateFolders) {
  struct row {
    const char* name;
    void (*make)(const fs::path& p, const fs::path& victimDir);
    bool ok;
  };
  const row rows[] = {
      {"new", [](const fs::path&, const fs::path&) {}, true},
      {"own, open to all",
       [](const fs::path& p, const fs::path&) {
         fs::create_directories(p);
         chmod(p.c_str(), 0777);
       },
       true},
      {"another user's",
       [](const fs::path& p, const fs::path&) {
         fs::create_directories(p);
         chmod(p.c_str(), 0777);
         ASSERT_EQ(chown(p.c_str(), otherUser, otherUser), 0);
       },
       false},
      {"a link to a folder", [](const fs::path& p, const fs::path& v) { fs::create_directory_symlink(v, p); },
       false},
      {"a file", [](const fs::path& p, const fs::path&) { std::ofstream(p) << "x"; }, false},
  };
  const fs::path victimDir = dir / "elsewhere";
  fs::create_directories(victimDir);
  chmod(victimDir.c_str(), 0755);
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::path p = dir / ("d" + std::to_string(n++));
    r.make(p, victimDir);
    EXPECT_EQ(ensurePrivateDir(p.string()).ok(), r.ok);
    if (r.ok) {
      EXPECT_EQ(modeOf(p), 0700u);
    }
  }
  EXPECT_EQ(modeOf(victimDir), 0755u) << "a link's target is left alone";
}

// The folder beside the executable is refused when another user owns it: the data goes to the
// fallback, and the start log is not written at all.
TEST_F(DataFolder, AnotherUsersFolderBesideTheProgramIsNotUsed) {
  const fs::path data = dir / "TALVORN-data";
  fs::create_directories(data);
  chmod(data.c_str(), 0777);
  ASSERT_EQ(chown(data.c_str(), otherUser, otherUser), 0);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  EXPECT_EQ(dataDir(), (dir / "config" / "TALVORN").string());
  EXPECT_EQ(modeOf(dir / "config" / "TALVORN"), 0700u);
  startLog("start 2.6.42 args=");
  EXPECT_FALSE(fs::exists(data / "start.log"));
  unsetenv("XDG_CONFIG_HOME");

  // Our own folder, made by an older version with everyone's read access, is narrowed.
  fs::remove_all(data);
  fs::create_directories(data);
  chmod(data.c_str(), 0755);
  EXPECT_EQ(dataDir(), data.string());
  EXPECT_EQ(modeOf(data), 0700u);
  startLog("start 2.6.42 args=");
  EXPECT_EQ(modeOf(data / "start.log"), 0600u);
}

}  // namespace
}  // namespace talvorn
