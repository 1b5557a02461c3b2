// Global input against Wine's Win32: the hooks see SendInput events sent to a window of the test,
// which still receives them; processes' elevation and names; the elevated copy's command line.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "input/elevation_win.h"
#include "input/hooks_win.h"

namespace talvorn {
namespace {

using event = std::tuple<std::uint32_t, int, bool>;

struct recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<event> got;
  void add(std::uint32_t vk, int mouse, bool down) {
    std::lock_guard lock(mu);
    got.emplace_back(vk, mouse, down);
    cv.notify_all();
  }
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return got.size() >= n; });
  }
};

void sendKey(WORD vk, bool down) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
  SendInput(1, &in, sizeof in);
}

void sendXButton(WORD which, bool down) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.mouseData = which;
  in.mi.dwFlags = down ? MOUSEEVENTF_XDOWN : MOUSEEVENTF_XUP;
  SendInput(1, &in, sizeof in);
}

// An older low-level keyboard hook of the test's own, on its own thread: the system calls the newest
// hook first, so this one sees a key only when the program's hook passed it on.
class olderHook {
 public:
  olderHook() {
    thread_ = std::thread([this] {
      MSG m;
      PeekMessageW(&m, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
      HHOOK h = SetWindowsHookExW(WH_KEYBOARD_LL, proc, GetModuleHandleW(nullptr), 0);
      {
        std::lock_guard lock(mu_);
        threadId_ = GetCurrentThreadId();
      }
      cv_.notify_all();
      while (GetMessageW(&m, nullptr, 0, 0) > 0) {
      }
      UnhookWindowsHookEx(h);
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return threadId_ != 0; });
  }
  ~olderHook() {
    PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    thread_.join();
  }
  static inline std::atomic<int> keyDowns{0};

 private:
  static LRESULT CALLBACK proc(int code, WPARAM message, LPARAM data) {
    if (code == HC_ACTION && message == WM_KEYDOWN) ++keyDowns;
    return CallNextHookEx(nullptr, code, message, data);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  DWORD threadId_ = 0;
  std::thread thread_;
};

TEST(WinHooks, SendInputReachesTheHooksWhichPassItOn) {
  olderHook older;
  recorder r;
  WinHooks hooks(GetModuleHandleW(nullptr));
  ASSERT_TRUE(hooks.start([&r](std::uint32_t vk, int mouse, bool down) { r.add(vk, mouse, down); }).ok());

  sendKey('V', true);
  sendKey('V', false);
  sendXButton(XBUTTON1, true);
  sendXButton(XBUTTON2, true);
  sendXButton(XBUTTON1, false);
  sendXButton(XBUTTON2, false);
  ASSERT_TRUE(r.waitFor(6));
  {
    std::lock_guard lock(r.mu);
    EXPECT_EQ(
        r.got,
        (std::vector<event>{
            {'V', 0, true}, {'V', 0, false}, {0, 1, true}, {0, 2, true}, {0, 1, false}, {0, 2, false}}));
  }

  // The key state as the hooks' owner reads it: the left Ctrl counts as Ctrl, and as itself.
  sendKey(VK_LCONTROL, true);
  ASSERT_TRUE(r.waitFor(7));
  EXPECT_TRUE(hooks.held().ctrl);
  EXPECT_FALSE(hooks.held().shift);
  EXPECT_TRUE(hooks.isDown(VK_LCONTROL, 0));
  sendKey(VK_LCONTROL, false);
  ASSERT_TRUE(r.waitFor(8));
  EXPECT_FALSE(hooks.isDown(VK_LCONTROL, 0));
  EXPECT_EQ(std::get<0>(r.got[6]), VK_LCONTROL);

  // The older hook runs after the program's: it saw both key presses, so nothing was swallowed.
  for (int i = 0; i < 250 && olderHook::keyDowns < 2; ++i) Sleep(20);
  EXPECT_EQ(olderHook::keyDowns, 2);
  hooks.stop();
}

TEST(Elevation, ProcElevatedNamesProcessesInTheirOwnCase) {
  // What the system says of this process's token, asked here.
  HANDLE token = nullptr;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  ASSERT_TRUE(GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size));
  CloseHandle(token);
  auto self = WinForeground().procElevated(GetCurrentProcessId());
  EXPECT_EQ(self.name, "win_tests.exe");
  EXPECT_EQ(self.elevated, elevation.TokenIsElevated != 0);
  EXPECT_EQ(selfElevated(), elevation.TokenIsElevated != 0);
  auto none = WinForeground().procElevated(0x7ffffff0);
  EXPECT_FALSE(none.elevated);
  EXPECT_EQ(none.name, "");
}

TEST(Elevation, ShellRunasStartsTheCopyWithTheRestartAndTrayParameters) {
  const auto out =
      std::filesystem::temp_directory_path() / ("talvorn-runas-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::remove(out);
  SetEnvironmentVariableA("TALVORN_ARGS_PROBE", out.string().c_str());
  ASSERT_TRUE(shellRunas(TALVORN_ARGS_PROBE_EXE, {"--tray", "--restart", "4242", "talvorn://x"}));
  for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) Sleep(20);
  std::string line;
  {
    std::ifstream in(out);
    line.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string want = "--restart " + std::to_string(GetCurrentProcessId()) + " --tray";
  ASSERT_GE(line.size(), want.size()) << line;
  EXPECT_EQ(line.substr(line.size() - want.size()), want) << line;
  std::filesystem::remove(out);
}

}  // namespace
}  // namespace talvorn
