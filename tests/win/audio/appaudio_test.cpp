// One program's sound and the open-file dialog against the real Windows API (Wine has no process
// loopback: its refusal must reach the page as the error texts), and the dialog driven by its window.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/utf16_win32.h"
#include "capture/appaudio.h"
#include "capture/appaudio_win.h"
#include "capture/picker.h"
#include "capture/picker_win.h"

namespace talvorn {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

class oneWindow final : public AudioWindows {
 public:
  std::vector<audioWindow> windows() override { return {{1, "Player", GetCurrentProcessId() + 4u, true}}; }
  std::optional<audioWindow> find(std::uint64_t) override { return std::nullopt; }
  std::uint64_t ownProcess() override { return GetCurrentProcessId(); }
};

TEST(WinAppAudio, ARefusedActivationReachesThePageAsItsText) {
  for (const std::string lang : {"en", "fa"}) {
    audioServer server;
    oneWindow windows;
    WinAppAudio source([lang] { return lang; });
    appAudio audio({server, windows, source, [lang] { return lang; }, [](const std::string&) {}});
    std::promise<std::string> p;
    audio.start("Player", [&p](std::string a) { p.set_value(std::move(a)); });
    auto f = p.get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    const json answer = json::parse(f.get());
    ASSERT_TRUE(answer.contains("err")) << answer;
    const std::string err = answer["err"];
    // Refused at once, refused in its result, or not offered at all: each with its own text.
    const bool refused = err.rfind("activate 0x", 0) == 0 &&
                         err.find(lang == "fa" ? "(ویندوز ۱۰ نسخه 2004 یا جدیدتر لازم است)"
                                               : "(Windows 10 2004 or newer needed)") != std::string::npos;
    const bool failedResult = err.rfind("activate result 0x", 0) == 0 && err.size() == 26;
    const bool missing = err == (lang == "fa" ? "این ویندوز ضبط صدای برنامه را پشتیبانی نمیکند"
                                              : "This Windows can't capture app audio");
    EXPECT_TRUE(refused || failedResult || missing) << err;
    EXPECT_EQ(server.current(), nullptr);
  }
}

// The dialog's window once it shows, by its title.
HWND dialogWindow() {
  for (int i = 0; i < 200; ++i) {
    if (HWND w = FindWindowW(nullptr, L"Choose a file")) return w;
    std::this_thread::sleep_for(50ms);
  }
  return nullptr;
}

TEST(WinFilePicker, AnswersFromItsOwnThreadAndACloseIsACancel) {
  WinFilePicker picker(0);
  std::promise<std::optional<std::string>> p;
  const DWORD caller = GetCurrentThreadId();
  std::atomic<DWORD> answeredOn{0};
  picker.choose(pickDialogFor("audio", "en"), [&](std::optional<std::string> path) {
    answeredOn = GetCurrentThreadId();
    p.set_value(std::move(path));
  });
  HWND w = dialogWindow();
  ASSERT_NE(w, nullptr) << "no dialog";
  EXPECT_NE(GetWindowThreadProcessId(w, nullptr), caller);
  PostMessageW(w, WM_CLOSE, 0, 0);
  auto f = p.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), std::nullopt);
  EXPECT_NE(answeredOn.load(), caller);
}

TEST(WinFilePicker, ADialogStillOpenWhenThePickerGoesIsCancelled) {
  std::promise<std::optional<std::string>> p;
  {
    WinFilePicker picker(0);
    picker.choose(pickDialogFor("", "en"),
                  [&](std::optional<std::string> path) { p.set_value(std::move(path)); });
    ASSERT_NE(dialogWindow(), nullptr) << "no dialog";
  }
  auto f = p.get_future();
  ASSERT_EQ(f.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(f.get(), std::nullopt);
}

}  // namespace
}  // namespace talvorn
