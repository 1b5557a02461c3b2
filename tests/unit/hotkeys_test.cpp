// Hotkey bindings and their matching against input events, over a scripted key state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/text.h"
#include "input/hooks.h"
#include "input/hotkeys.h"

namespace talvorn {
namespace {

TEST(Hotkeys, KeyCodes) {
  const auto& k = keyCodes();
  EXPECT_EQ(k.size(), 110u);
  const std::pair<const char*, std::uint32_t> rows[] = {
      {"KeyA", 65}, {"KeyZ", 90}, {"Digit0", 48}, {"Digit9", 57}, {"Numpad0", 96},    {"Numpad9", 105},
      {"F1", 112},  {"F24", 135}, {"Space", 32},  {"Quote", 222}, {"ShiftRight", 161}};
  for (auto [name, code] : rows) EXPECT_EQ(k.at(name), code) << name;
}

TEST(Hotkeys, ParseCombo) {
  auto b = [](std::uint32_t vk, int mouse, bool ctrl, bool alt, bool shift) {
    return binding{vk, mouse, ctrl, alt, shift, false};
  };
  const std::pair<const char*, std::optional<binding>> rows[] = {
      {"Ctrl+Shift+KeyM", b(77, 0, true, false, true)},
      {"Shift+Ctrl+KeyM", b(77, 0, true, false, true)},
      {"Ctrl+Ctrl+Alt+KeyM", b(77, 0, true, true, false)},
      {"Mouse5", b(0, 2, false, false, false)},
      {"Ctrl+Mouse4", b(0, 1, true, false, false)},
      {"KeyM", b(77, 0, false, false, false)},
      {"F13", b(124, 0, false, false, false)},
      {"ControlRight", b(163, 0, false, false, false)},
      {"Meta+KeyA", b(65, 0, false, false, false)},   // unknown modifiers are ignored
      {"ctrl+KeyA", b(65, 0, false, false, false)},   // case-sensitive: not Ctrl
      {"Ctrl +KeyA", b(65, 0, false, false, false)},  // "Ctrl " is no modifier
      {"Ctrl", std::nullopt},
      {"A", std::nullopt},
      {"keym", std::nullopt},
      {"Mouse3", std::nullopt},
      {"Mouse 4", std::nullopt},
      {"", std::nullopt},
      {"Ctrl + KeyA", std::nullopt},  // the key token is " KeyA"
      {"Ctrl+", std::nullopt},
      {"+", std::nullopt},
  };
  for (const auto& [combo, want] : rows) EXPECT_EQ(parseCombo(combo, false), want) << combo;
  EXPECT_TRUE(parseCombo("Ctrl+Space", true)->hold);
}

// The platform's key state, set by the test.
class fakeKeys : public KeyState {
 public:
  modifiers mods;
  std::set<std::uint32_t> downKeys;
  std::set<int> downButtons;
  modifiers held() const override { return mods; }
  bool isDown(std::uint32_t vk, int mouse) const override {
    return vk ? downKeys.count(vk) > 0 : downButtons.count(mouse) > 0;
  }
};

class HotkeyTable : public ::testing::Test {
 protected:
  fakeKeys keys;
  std::vector<std::string> fired;
  hotkeyTable table{keys, [this](const std::string& action, bool down) {
                      fired.push_back(action + (down ? " down" : " up"));
                    }};
  std::vector<std::string> take() { return std::exchange(fired, {}); }
  using events = std::vector<std::string>;
};

TEST_F(HotkeyTable, SetHotkeysReplacesOrKeeps) {
  table.setHotkeys(R"({"ptt":"Space","mute":"Nope","deaf":null})");
  table.onInput(32, 0, true);
  EXPECT_EQ(take(), events{"ptt down"});  // only ptt parsed, and it holds
  for (const char* unchanged : {"not json", R"({"ptt":5})", "[1]", R"("Space")"}) {
    table.setHotkeys(unchanged);
    table.onInput(32, 0, false);
    EXPECT_EQ(take(), events{"ptt up"}) << unchanged;
    table.onInput(32, 0, true);
    take();
  }
  for (const char* clearing : {"{}", "null"}) {
    table.setHotkeys(R"({"ptt":"Space"})");
    table.setHotkeys(clearing);
    table.onInput(32, 0, true);
    EXPECT_EQ(take(), events{}) << clearing;
  }
}

// The page cannot make every key press of the desktop run thousands of scripts.
TEST_F(HotkeyTable, BindingsBeyondTheLimitsRefuseTheWholeText) {
  auto onQ = [](std::size_t n, const std::string& extra = "") {
    std::string t = "{";
    for (std::size_t i = 0; i < n; ++i) t += "\"a" + std::to_string(i) + "\":\"KeyQ\",";
    return t + extra + "\"x\":null}";
  };
  const std::string longest(maxActionBytes, 'n');
  table.setHotkeys(onQ(maxHotkeys - 1, "\"" + longest + "\":\"KeyQ\",\"u1\":null,\"u2\":\"Nope\","));
  EXPECT_EQ(table.bindings().size(), maxHotkeys) << "unbound and unparsed members do not count";
  table.onInput(81, 0, true);
  auto first = take();
  EXPECT_EQ(first.size(), maxHotkeys);
  EXPECT_EQ(std::set<std::string>(first.begin(), first.end()).size(), maxHotkeys) << "each action once";
  table.onInput(81, 0, false);

  const std::string refused[] = {
      onQ(maxHotkeys + 1),
      onQ(100000),
      R"({"ptt":"Space",")" + longest + R"(n":"KeyM"})",
  };
  for (const auto& text : refused) {
    table.setHotkeys(text);
    EXPECT_EQ(table.bindings().size(), maxHotkeys) << text.substr(0, 80);
    EXPECT_TRUE(table.bound(longest)) << "the bindings in force stay";
  }
}

TEST_F(HotkeyTable, Matching) {
  table.setHotkeys(R"({"ptt":"Ctrl+Mouse4","mute":"Ctrl+KeyM","left":"ControlLeft","also":"KeyM"})");
  // ptt fires whatever modifiers are held, once per hold however long the repeat runs
  for (int i = 0; i < 3; ++i) table.onInput(0, 1, true);
  table.onInput(0, 1, false);
  EXPECT_EQ(take(), (events{"ptt down", "ptt up"}));
  EXPECT_EQ(hotkeyScript("ptt", true), R"(window.__tnHotkey&&window.__tnHotkey("ptt",true))");

  table.onInput(77, 0, true);  // M alone: only the binding without modifiers
  EXPECT_EQ(take(), events{"also down"});
  table.onInput(77, 0, false);
  keys.mods.ctrl = true;
  table.onInput(77, 0, true);
  table.onInput(77, 0, true);  // repeat
  EXPECT_EQ(take(), events{"mute down"});
  table.onInput(77, 0, false);
  keys.mods.shift = true;
  table.onInput(77, 0, true);  // Ctrl+Shift+M: exact modifiers only
  EXPECT_EQ(take(), events{});
  table.onInput(77, 0, false);
  keys.mods = {};

  table.onInput(163, 0, true);  // the right Ctrl is not the left one
  EXPECT_EQ(take(), events{});
  table.onInput(162, 0, true);
  EXPECT_EQ(take(), events{"left down"});

  table.setHotkeys(R"({"a":"KeyQ","b":"KeyQ"})");  // two actions on one key
  table.onInput(81, 0, true);
  EXPECT_EQ(take(), (events{"a down", "b down"}));
}

TEST_F(HotkeyTable, ReleaseWatchdog) {
  table.setHotkeys(R"({"ptt":"KeyV"})");
  keys.downKeys = {86};
  table.onInput(86, 0, true);
  take();
  table.watchdogTick();
  EXPECT_EQ(take(), events{});
  // Right after a press the key state may not show it yet: one "up" reading releases nothing.
  keys.downKeys.clear();
  table.watchdogTick();
  keys.downKeys = {86};
  table.watchdogTick();
  keys.downKeys.clear();
  table.watchdogTick();
  EXPECT_EQ(take(), events{}) << "released while held";
  // A release the hooks never saw: repaired on the second tick that reads it up.
  table.watchdogTick();
  EXPECT_EQ(take(), events{"ptt up"});
  table.watchdogTick();
  table.watchdogTick();
  EXPECT_EQ(take(), events{});

  // Rebinding while held forgets the pressed state: neither the release nor the watchdog reports.
  keys.downKeys = {86};
  table.onInput(86, 0, true);
  take();
  table.setHotkeys(R"({"ptt":"KeyV"})");
  keys.downKeys.clear();
  table.watchdogTick();
  table.watchdogTick();
  table.onInput(86, 0, false);
  EXPECT_EQ(take(), events{});
}

// Hooks that deliver the test's events from a thread of their own, as the platform's do.
class fakeHooks final : public InputHooks {
 public:
  std::atomic<bool> keyDown{false};
  bool refuse = false;
  ~fakeHooks() override { stop(); }
  result<> start(eventFn onEvent) override {
    if (refuse) return fail("no display");
    onEvent_ = std::move(onEvent);
    thread_ = std::thread([this] {
      std::unique_lock lock(mu_);
      for (;;) {
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        auto [vk, down] = queue_.front();
        queue_.erase(queue_.begin());
        onEvent_(vk, 0, down);
      }
    });
    return {};
  }
  void stop() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void send(std::uint32_t vk, bool down) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace_back(vk, down);
    }
    cv_.notify_all();
  }
  modifiers held() const override { return {}; }
  bool isDown(std::uint32_t, int) const override { return keyDown; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::pair<std::uint32_t, bool>> queue_;
  eventFn onEvent_;
  std::thread thread_;
};

// What the page received, waited for across threads.
struct pageEvents {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  void add(const std::string& action, bool down) {
    std::lock_guard lock(mu);
    got.push_back(action + (down ? " down" : " up"));
    cv.notify_all();
  }
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return got.size() >= n; });
  }
};

TEST(GlobalInput, HookEventsFireAndTheWatchdogRepairsAMissedRelease) {
  fakeHooks hooks;
  pageEvents page;
  globalInput input(hooks, [&page](const std::string& a, bool d) { page.add(a, d); });
  ASSERT_TRUE(input.install().ok());
  input.table().setHotkeys(R"({"ptt":"KeyV"})");
  hooks.keyDown = true;
  hooks.send(86, true);
  ASSERT_TRUE(page.waitFor(1));
  // Held across many ticks: nothing more. Then up without an event from the hooks: repaired.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  hooks.keyDown = false;
  ASSERT_TRUE(page.waitFor(2));
  std::lock_guard lock(page.mu);
  EXPECT_EQ(page.got, (std::vector<std::string>{"ptt down", "ptt up"}));
}

TEST(GlobalInput, HooksThatCannotStartAreReported) {
  fakeHooks hooks;
  hooks.refuse = true;
  globalInput input(hooks, [](const std::string&, bool) {});
  auto installed = input.install();
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "no display");
}

TEST(JsQuote, EveryScriptStaysValid) {
  const std::pair<std::string, std::string> rows[] = {
      {"ptt", R"("ptt")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\tx\r\b\f\v", R"("l1\nl2\tx\r\b\f\v")"},
      {std::string("\x1b\x01\x7f", 3), R"("\x1b\x01\x7f")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\u00e9\u062f", "\"\u00e9\u062f\""},  // printable non-ASCII as it is
      {"a\u2028b\u2029", R"("a\u2028b\u2029")"},
      {"\U0001F600", R"("\ud83d\ude00")"},
      {"bad\xff\xc0\x80", R"("bad\ufffd\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is no character
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
      {"\xff\xa3\xa3\xf5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")"},  // no lead bytes
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(jsQuote(in), out) << in;
}

}  // namespace
}  // namespace talvorn
