// One program's sound and the open-file dialog against the real Windows API (Wine has no process
// loopback: its refusal must reach the page as the error texts), and the dialog driven by its window.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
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

// The items of every combo box of the dialog, in their order.
std::vector<std::string> comboItems(HWND w) {
  struct ctx {
    const wchar_t* cls;
    std::vector<HWND> found;
  } c{L"ComboBox", {}};
  EnumChildWindows(
      w,
      [](HWND child, LPARAM p) {
        auto* c = reinterpret_cast<ctx*>(p);
        wchar_t name[64];
        if (GetClassNameW(child, name, 64) && lstrcmpiW(name, c->cls) == 0) c->found.push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&c));
  std::vector<std::string> texts;
  for (HWND h : c.found)
    for (LRESULT i = 0, n = SendMessageW(h, CB_GETCOUNT, 0, 0); i < n; ++i) {
      wchar_t item[256] = {};
      SendMessageW(h, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(item));
      texts.push_back(narrow(item));
    }
  return texts;
}

TEST(WinFilePicker, OffersTheAudioFilterFirstAndAnswersTheChosenFile) {
  const fs::path dir = fs::temp_directory_path() / ("talvorn-pick-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(dir);
  std::ofstream(dir / "song.mp3") << "x";
  WinFilePicker picker(0);
  std::promise<std::optional<std::string>> p;
  picker.choose(pickDialogFor("audio", "en"),
                [&](std::optional<std::string> path) { p.set_value(std::move(path)); });
  HWND w = dialogWindow();
  ASSERT_NE(w, nullptr) << "no dialog";
  const auto types = comboItems(w);
  ASSERT_FALSE(types.empty());
  EXPECT_NE(std::find_if(types.begin(), types.end(),
                         [](const std::string& t) { return t.rfind("Audio files", 0) == 0; }),
            types.end());
  // The file name typed into its box and the dialog's default button pressed.
  struct ctx {
    std::wstring path;
  } c{(dir / "song.mp3").wstring()};
  EnumChildWindows(
      w,
      [](HWND child, LPARAM p) {
        wchar_t name[64];
        if (GetClassNameW(child, name, 64) && lstrcmpiW(name, L"Edit") == 0)
          SendMessageW(child, WM_SETTEXT, 0,
                       reinterpret_cast<LPARAM>(reinterpret_cast<ctx*>(p)->path.c_str()));
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&c));
  PostMessageW(w, WM_COMMAND, IDOK, 0);
  auto f = p.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  const auto chosen = f.get();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(fs::path(widen(*chosen)).filename(), "song.mp3");
  fs::remove_all(dir);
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
