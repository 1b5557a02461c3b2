// Global input against Wine's Win32: the hooks see SendInput events sent to a window of the test,
// which still receives them; processes' elevation and names; the elevated copy's command line.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "base/utf16_win32.h"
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

// A window of the test's own with the focus; counts the key messages it receives.
HWND focusedWindow() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"talvorn-input-test";
  RegisterClassW(&wc);
  HWND w = CreateWindowExW(0, wc.lpszClassName, L"focused", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 300,
                           200, nullptr, nullptr, wc.hInstance, nullptr);
  SetForegroundWindow(w);
  SetFocus(w);
  return w;
}

// Pumps the test thread's messages for a moment; counts the key-down messages for `vk`.
int keyDownsFor(HWND w, WPARAM vk) {
  int n = 0;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
       std::chrono::steady_clock::now() < until;) {
    MSG m;
    while (PeekMessageW(&m, w, 0, 0, PM_REMOVE)) {
      if (m.message == WM_KEYDOWN && m.wParam == vk) ++n;
      DispatchMessageW(&m);
    }
    Sleep(10);
  }
  return n;
}

TEST(WinHooks, SendInputReachesTheHooksAndTheFocusedWindow) {
  HWND w = focusedWindow();
  recorder r;
  WinHooks hooks(GetModuleHandleW(nullptr));
  ASSERT_TRUE(hooks.start([&r](std::uint32_t vk, int mouse, bool down) { r.add(vk, mouse, down); }).ok());
  EXPECT_EQ(WinForeground().foregroundProcess(), GetCurrentProcessId());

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

  EXPECT_EQ(keyDownsFor(w, 'V'), 1) << "the focused window must still get the key";
  hooks.stop();
  DestroyWindow(w);
}

TEST(Elevation, ProcElevatedNamesProcessesInTheirOwnCase) {
  auto self = WinForeground().procElevated(GetCurrentProcessId());
  EXPECT_EQ(self.name, "win_tests.exe");
  EXPECT_EQ(self.elevated, selfElevated());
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
  std::ifstream in(out);
  std::string line((std::istreambuf_iterator<char>(in)), {});
  const std::string want = "--restart " + std::to_string(GetCurrentProcessId()) + " --tray";
  ASSERT_GE(line.size(), want.size()) << line;
  EXPECT_EQ(line.substr(line.size() - want.size()), want) << line;
  std::filesystem::remove(out);
}

}  // namespace
}  // namespace talvorn
