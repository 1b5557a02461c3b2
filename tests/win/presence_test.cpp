// The presence's Windows ports against Wine: a renamed program found as a game, Spotify's window title
// read only from Spotify's own processes, and the last-input time.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "presence/presence_win.h"

namespace talvorn {
namespace {

namespace fs = std::filesystem;

// The probe program copied under `name` and started, with a window titled `title` when one is given;
// ended with the test.
class probe {
 public:
  probe(const fs::path& dir, const std::wstring& name, const std::wstring& title = L"") {
    const fs::path exe = dir / name;
    if (!fs::exists(exe)) fs::copy_file(TALVORN_PRESENCE_PROBE_EXE, exe);
    std::wstring line = L"\"" + exe.wstring() + L"\"";
    if (!title.empty()) line += L" \"" + title + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    started_ = CreateProcessW(exe.wstring().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                              nullptr, &si, &pi_);
  }
  ~probe() {
    if (!started_) return;
    TerminateProcess(pi_.hProcess, 0);
    WaitForSingleObject(pi_.hProcess, 5000);
    CloseHandle(pi_.hThread);
    CloseHandle(pi_.hProcess);
  }
  bool started() const { return started_; }
  DWORD pid() const { return pi_.dwProcessId; }

 private:
  bool started_ = false;
  PROCESS_INFORMATION pi_{};
};

struct tempDir {
  fs::path path = fs::temp_directory_path() / ("presence-" + std::to_string(GetCurrentProcessId()));
  tempDir() { fs::create_directories(path); }
  ~tempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Waits until `p`'s window titled `title` exists.
bool windowUp(const probe& p, const wchar_t* title) {
  for (int i = 0; i < 250; ++i) {
    for (HWND w = FindWindowExW(nullptr, nullptr, nullptr, title); w;
         w = FindWindowExW(nullptr, w, nullptr, title)) {
      DWORD pid = 0;
      GetWindowThreadProcessId(w, &pid);
      if (pid == p.pid()) return true;
    }
    Sleep(20);
  }
  return false;
}

TEST(ToolhelpProcesses, RenamedProgramIsFoundAsAGame) {
  tempDir dir;
  ToolhelpProcesses procs;
  probe game(dir.path, L"cs2.exe");
  ASSERT_TRUE(game.started());
  std::vector<std::string> names;
  for (int i = 0; i < 250; ++i) {
    names = procs.executables();
    if (std::count(names.begin(), names.end(), "cs2.exe")) break;
    Sleep(20);
  }
  EXPECT_EQ(std::count(names.begin(), names.end(), "presence_win_tests.exe"), 1);
  EXPECT_EQ(runningGame(procs), "Counter-Strike 2");
}

TEST(SpotifyWindows, OnlySpotifysOwnWindowsGiveTheTrack) {
  tempDir dir;
  SpotifyWindows music;
  probe other(dir.path, L"notes.exe", L"Artist - Song");
  ASSERT_TRUE(windowUp(other, L"Artist - Song"));
  EXPECT_EQ(music.nowPlaying(), "");  // no Spotify running

  probe idle(dir.path, L"Spotify.exe", L"Spotify Premium");
  ASSERT_TRUE(windowUp(idle, L"Spotify Premium"));
  EXPECT_EQ(music.nowPlaying(), "");  // Spotify runs but shows no track; the other title is not its

  probe playing(dir.path, L"Spotify.exe", L"  Artist - Song ");
  ASSERT_TRUE(windowUp(playing, L"  Artist - Song "));
  EXPECT_EQ(music.nowPlaying(), "Artist - Song");
}

TEST(LastInputClock, InputStartsTheIdleTimeAgain) {
  LastInputClock clock;
  Sleep(300);
  const auto before = clock.idleFor();
  EXPECT_GE(before, std::chrono::milliseconds(250));
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = 1;
  in.mi.dwFlags = MOUSEEVENTF_MOVE;
  SendInput(1, &in, sizeof in);
  EXPECT_LT(clock.idleFor(), before);
}

}  // namespace
}  // namespace talvorn
