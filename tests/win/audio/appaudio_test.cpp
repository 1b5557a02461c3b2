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

#include "app/audiowindows.h"
#include "base/utf16_win32.h"
#include "capture/audio/appaudio.h"
#include "capture/audio/appaudio_win.h"
#include "capture/picker/picker.h"
#include "capture/picker/picker_win.h"
#include "desktop/window_win.h"

namespace talvorn {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// A fake desktop offering one window titled "Player" whose process id differs from the one
// ownProcess reports, so the window is not taken as this program's own; find resolves nothing.
class oneWindow final : public AudioWindows {
 public:
  std::vector<audioWindow> windows() override { return {{1, "Player", GetCurrentProcessId() + 4u, true}}; }
  std::optional<audioWindow> find(std::uint64_t) override { return std::nullopt; }
  std::uint64_t ownProcess() override { return GetCurrentProcessId(); }
};

TEST(WinAppAudio, ARefusedActivationReachesThePageAsItsText) {
  // Each language gets its own server, window list and source. The expected error text is the same
  // for "en" and "fa", so the code and its number reach the page untranslated.
  for (const std::string lang : {"en", "fa"}) {
    audioServer server;
    oneWindow windows;
    WinAppAudio source([lang] { return lang; });
    appAudio audio({server, windows, source, [lang] { return lang; }, [](const std::string&) {}});
    std::promise<std::string> p;
    audio.start("Player", [&p](std::string a) { p.set_value(std::move(a)); });
    auto f = p.get_future();
    // The answer comes through the callback, possibly from another thread, so the promise carries
    // it back; 20 s only guards against a hang.
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    const json answer = json::parse(f.get());
    ASSERT_TRUE(answer.contains("err")) << answer;
    // Wine offers the asynchronous activation but has no process loopback device: the operation
    // completes with "not found", which reaches the page with its code.
    EXPECT_EQ(answer["err"], "activate result 0x80070002");
    // A refused start leaves no capture behind: the server holds no current source.
    EXPECT_EQ(server.current(), nullptr);
  }
}

// A top-level STATIC window on this thread, shown only when asked; the caller checks it is not
// null.
HWND topLevel(const wchar_t* title, bool visible) {
  HWND w = CreateWindowExW(0, L"STATIC", title, WS_OVERLAPPEDWINDOW | (visible ? WS_VISIBLE : 0), 10, 10, 200,
                           100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  return w;
}

TEST(WinAppAudio, FindsTheWindowsOfTheDesktopByIdOrExactVisibleTitle) {
  WinWindows desktop;
  auto windows = audioWindowsOf(desktop);
  HWND player = topLevel(L"Tone Player \u00e9", true);
  HWND hidden = topLevel(L"Hidden Player", false);
  HWND closed = topLevel(L"Closed Player", true);
  ASSERT_TRUE(player && hidden && closed);
  // The id is taken before DestroyWindow, so the "window:<id>:" reference below names a handle
  // that no longer exists.
  const std::string closedId = std::to_string(reinterpret_cast<std::uintptr_t>(closed));
  DestroyWindow(closed);
  const std::uint64_t self = GetCurrentProcessId();
  // Title matches are exact and case-sensitive, a hidden window is found by its id but not by its
  // title, and a destroyed window or an empty reference gives pid 0.
  const struct {
    std::string reference;
    std::uint64_t pid;
  } cases[] = {
      {"Tone Player \u00e9", self},
      {"tone player \u00e9", 0},
      {"Hidden Player", 0},
      {"window:" + std::to_string(reinterpret_cast<std::uintptr_t>(hidden)) + ":", self},
      {"window:" + closedId + ":", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(pidForWindow(*windows, c.reference).pid, c.pid) << c.reference;
  EXPECT_EQ(pidForWindow(*windows, "Tone Player \u00e9").title, "Tone Player \u00e9");
  EXPECT_EQ(windows->ownProcess(), self);
  DestroyWindow(player);
  DestroyWindow(hidden);
}

// The dialog's window once it shows, by its title.
HWND dialogWindow() {
  // The dialog opens on another thread, so this polls up to 200 times at 50 ms, about 10 s, and
  // gives null if the dialog never shows.
  for (int i = 0; i < 200; ++i) {
    if (HWND w = FindWindowW(nullptr, L"Choose a file")) return w;
    std::this_thread::sleep_for(50ms);
  }
  return nullptr;
}

// choose returns before the dialog closes. Both the dialog's window and the callback run on
// threads other than the caller's, and WM_CLOSE answers nullopt, as a cancel does.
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
  // EnumChildWindows takes a plain function pointer, so the class name and the results travel
  // through LPARAM in this struct.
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
  // The process id in the name keeps concurrent runs from sharing a folder.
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
  // rfind at position 0 is a prefix test, so an item passes whatever pattern list follows "Audio
  // files".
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
        // Every Edit child gets the full path, so IDOK then opens exactly this file.
        if (GetClassNameW(child, name, 64) && lstrcmpiW(name, L"Edit") == 0)
          SendMessageW(child, WM_SETTEXT, 0,
                       reinterpret_cast<LPARAM>(reinterpret_cast<ctx*>(p)->path.c_str()));
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&c));
  // Posted rather than sent, so the test thread does not block on the dialog's thread.
  PostMessageW(w, WM_COMMAND, IDOK, 0);
  auto f = p.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  const auto chosen = f.get();
  ASSERT_TRUE(chosen);
  // The answer is UTF-8; it is widened before the file name is taken from it.
  EXPECT_EQ(fs::path(widen(*chosen)).filename(), "song.mp3");
  fs::remove_all(dir);
}

// The picker is destroyed while its dialog is still open, and its callback must still deliver
// nullopt within 1 s.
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
