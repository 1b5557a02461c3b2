#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "app/instance_win.h"
#include "base/autostart.h"
#include "base/fspath.h"
#include "base/os.h"
#include "base/utf16_win32.h"

namespace talvorn {
namespace {

std::wstring runValue() {
  wchar_t buf[2048];
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"TALVORN",
                   RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
    return L"";
  return buf;
}

TEST(Autostart, RunValueHoldsTheQuotedExecutableAndTray) {
  auto autostart = platformAutostart();
  EXPECT_TRUE(autostart->set(false).ok());
  EXPECT_FALSE(autostart->on());
  EXPECT_TRUE(autostart->set(true).ok());
  EXPECT_TRUE(autostart->on());
  EXPECT_EQ(runValue(), L"\"" + widen(exePath()) + L"\" --tray");
  EXPECT_TRUE(autostart->set(false).ok());
  EXPECT_FALSE(autostart->on());
  EXPECT_EQ(runValue(), L"");
}

TEST(Instance, NamedMutexAdmitsOneInstance) {
  WinInstance first, second;
  ASSERT_TRUE(first.acquire());
  EXPECT_FALSE(second.acquire());
  EXPECT_FALSE(second.forward(""));  // no window titled "TALVORN" exists here
}

TEST(Instance, WaitForExitKnowsLiveAndMissingProcesses) {
  WinInstance port;
  EXPECT_FALSE(port.waitForExit(0x7ffffff0, std::chrono::milliseconds(10)));
  auto t0 = GetTickCount64();
  EXPECT_TRUE(port.waitForExit(GetCurrentProcessId(), std::chrono::milliseconds(50)));
  EXPECT_GE(GetTickCount64() - t0, 40u);
}

TEST(Files, AtomicWriteReplacesAndKeepsUnicodeNames) {
  // A folder of this run's own: a leftover of another run would spoil the count below.
  auto dir = std::filesystem::temp_directory_path() /
             u8path("talvorn-تست-" + std::to_string(std::random_device()()));
  std::filesystem::create_directories(dir);
  std::string path = u8str(dir / "desktop.json");
  ASSERT_TRUE(writeFileAtomic(path, "first").ok());
  ASSERT_TRUE(writeFileAtomic(path, "second").ok());
  {
    std::ifstream in(u8path(path), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "second");
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  std::filesystem::remove_all(dir);
}

// What others may place under a data-folder name is refused without waiting on it: a folder, a pipe,
// a file over the limit; the log's tail starts at a line.
TEST(Files, BoundedReadsTakeOnlyRegularFiles) {
  auto dir = std::filesystem::temp_directory_path() / u8path("talvorn-read-تست");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "folder");
  std::string file = u8str(dir / "start.log");
  std::ofstream(u8path(file), std::ios::binary) << std::string(50, 'x') << "\nlast\n";
  HANDLE pipe = CreateNamedPipeW(L"\\\\.\\pipe\\talvorn-read-test", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 0,
                                 0, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  struct row {
    std::string path;
    bool whole, tail;  // whether readFileLimited(…, 100) and readFileTail(…, 10) succeed
  };
  for (const row& r :
       {row{file, true, true}, row{u8str(dir / "folder"), false, false},
        row{"\\\\.\\pipe\\talvorn-read-test", false, false}, row{u8str(dir / "missing"), false, false}}) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(readFileLimited(r.path, 100).ok(), r.whole);
    EXPECT_EQ(readFileTail(r.path, 10).ok(), r.tail);
  }
  EXPECT_FALSE(readFileLimited(file, 50).ok());
  EXPECT_EQ(*readFileTail(file, 10), "last\n");
  CloseHandle(pipe);
  std::filesystem::remove_all(dir);
}

// Against what the build knows: the test program and the args probe are built in one folder.
TEST(Files, ExecutableFolder) {
  EXPECT_EQ(u8path(exePath()).filename(), "win_tests.exe");
  EXPECT_EQ(u8path(exeDir()), u8path(exePath()).parent_path());
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::equivalent(u8path(exeDir()) / "argsprobe.exe", TALVORN_ARGS_PROBE_EXE, ec))
      << exeDir() << " " << ec.message();
}

}  // namespace
}  // namespace talvorn
