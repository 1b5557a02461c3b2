// Global hotkeys of the real program under Xvfb: another client of the test has the focus, xdotool
// types through XTest, and the console page reports every __tnHotkey call it receives.
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>

#include "harness.h"
// After gtest: Xlib's macros (None, Bool) would break its headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace talvorn::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A small window of the test's own that holds the focus and counts the input it receives.
class FocusedClient {
 public:
  explicit FocusedClient(const Desktop& desktop) : d_(XOpenDisplay(desktop.display().c_str())) {
    if (!d_) throw std::runtime_error("no display " + desktop.display());
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 100, 100, 300, 200, 0, 0, 0xffffff);
    XStoreName(d_, w_, "focused client");
    XSelectInput(d_, w_,
                 KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
    XMapRaised(d_, w_);
    for (XEvent e;;) {
      XNextEvent(d_, &e);
      if (e.type == MapNotify) break;
    }
    XSync(d_, False);
  }
  ~FocusedClient() { XCloseDisplay(d_); }
  FocusedClient(const FocusedClient&) = delete;
  FocusedClient& operator=(const FocusedClient&) = delete;

  // Takes the focus and the pointer, and waits until the server shows both.
  bool focus(const Desktop& desktop) {
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
      XWarpPointer(d_, None, w_, 0, 0, 0, 0, 150, 100);
      XSync(d_, False);
      if (desktop.x({"/usr/bin/xdotool", "getwindowfocus"}) == std::to_string(w_) + "\n") return true;
    }
    return false;
  }

  // One key by its keycode through XTest (xdotool adds the left Ctrl to a press of the right one).
  void key(unsigned keycode) {
    XTestFakeKeyEvent(d_, keycode, True, CurrentTime);
    XTestFakeKeyEvent(d_, keycode, False, CurrentTime);
    XSync(d_, False);
  }

  // Counts of the events this window received, by "type detail" (detail: a keysym name or a button).
  std::map<std::string, int> received() {
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == KeyPress || e.type == KeyRelease) {
        const char* name = XKeysymToString(XLookupKeysym(&e.xkey, 0));
        counts_[std::string(e.type == KeyPress ? "down " : "up ") + (name ? name : "?")]++;
      } else if (e.type == ButtonPress || e.type == ButtonRelease) {
        counts_[(e.type == ButtonPress ? "down " : "up ") + std::to_string(e.xbutton.button)]++;
      }
    }
    return counts_;
  }

 private:
  Display* d_;
  Window w_ = 0;
  std::map<std::string, int> counts_;
};

class Hotkeys : public AppTest {
 protected:
  // Starts the program, waits for its page and binds `bindings`; the test's client takes the focus.
  void start(const json& bindings, const std::vector<std::string>& env = {}) {
    startApp({}, env);
    ASSERT_FALSE(service.waitReport("ready", 30s).is_null()) << "the page did not load";
    bind(bindings);
    client = std::make_unique<FocusedClient>(desktop);
    ASSERT_TRUE(client->focus(desktop)) << "the test's client did not get the focus";
    EXPECT_EQ(count(program.log(), "hooks:"), 0) << program.log();
  }
  void bind(const json& bindings) {
    json r = service.call("tnSetHotkeys", json::array({bindings.dump()}));
    ASSERT_TRUE(r.value("ok", false)) << r;
    from = service.reports().size();
  }
  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    ASSERT_TRUE(desktop.x(args).has_value()) << args[1];
  }
  // The next __tnHotkey call the page reported, as "action true|false"; empty when none came in time.
  std::string nextHotkey(milliseconds limit = 15s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      json r = service.waitReport("callback", std::max(left, 0ms), from);
      if (r.is_null()) return "";
      from = r["seq"].get<size_t>() + 1;
      if (r["name"] == "__tnHotkey")
        return r["args"][0].get<std::string>() + (r["args"][1].get<bool>() ? " true" : " false");
    }
  }

  std::unique_ptr<FocusedClient> client;
  size_t from = 0;
};

TEST_F(Hotkeys, KeysAndButtonsReachThePageWhileAnotherClientHasTheFocus) {
  start({{"ptt", "KeyV"}, {"mute", "Ctrl+KeyM"}, {"left", "ControlLeft"}});

  xdotool({"keydown", "v"});
  EXPECT_EQ(nextHotkey(), "ptt true");
  xdotool({"keyup", "v"});
  EXPECT_EQ(nextHotkey(), "ptt false");

  // Held long enough for the server's key repeat (the client sees it): still one press, one release.
  xdotool({"keydown", "v"});
  EXPECT_EQ(nextHotkey(), "ptt true");
  for (auto deadline = Clock::now() + 5s; client->received()["down v"] < 4 && Clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  EXPECT_GE(client->received()["down v"], 4) << "no key repeat seen";
  xdotool({"keyup", "v"});
  EXPECT_EQ(nextHotkey(), "ptt false");

  // Exact modifiers: M alone and Ctrl+Shift+M fire no "mute"; the right Ctrl is not the left one,
  // and the left one fires on its own press (the key state does not yet hold the key being pressed).
  xdotool({"key", "m", "ctrl+shift+m"});
  EXPECT_EQ(nextHotkey(), "left true");  // from ctrl+shift+m
  client->key(105);                      // the right Ctrl
  xdotool({"key", "ctrl+m"});
  EXPECT_EQ(nextHotkey(), "left true");
  EXPECT_EQ(nextHotkey(), "mute true");
  EXPECT_EQ(nextHotkey(1s), "");

  // The extra buttons: a push-to-talk on the first one holds, a press binding on the second fires once.
  bind({{"ptt", "Mouse4"}, {"deaf", "Mouse5"}});
  xdotool({"mousedown", "8"});
  EXPECT_EQ(nextHotkey(), "ptt true");
  xdotool({"mouseup", "8"});
  EXPECT_EQ(nextHotkey(), "ptt false");
  xdotool({"click", "9"});
  EXPECT_EQ(nextHotkey(), "deaf true");
  EXPECT_EQ(nextHotkey(1s), "");

  // Nothing was taken from the focused client.
  auto got = client->received();
  EXPECT_GE(got["down v"], 4);
  EXPECT_GE(got["up v"], 2);  // the core protocol shows each repeat as a release and a press
  EXPECT_EQ(got["down m"], 3);
  EXPECT_EQ(got["up m"], 3);
  EXPECT_EQ(got["down Control_L"], 2);
  EXPECT_EQ(got["down Control_R"], 1);
  EXPECT_EQ(got["down 8"], 1);
  EXPECT_EQ(got["up 8"], 1);
  EXPECT_EQ(got["down 9"], 1);
  EXPECT_EQ(got["up 9"], 1);
}

// The hooks never see a key release here (a preloaded helper hides them): the watchdog, reading the
// key state, still ends push-to-talk.
TEST_F(Hotkeys, AReleaseTheHooksMissIsRepairedByTheWatchdog) {
  start({{"ptt", "KeyV"}}, {"LD_PRELOAD=" + helperPath("libdroprelease.so")});
  xdotool({"keydown", "v"});
  EXPECT_EQ(nextHotkey(), "ptt true");
  EXPECT_EQ(nextHotkey(1s), "") << "released while held";
  xdotool({"keyup", "v"});
  EXPECT_EQ(nextHotkey(), "ptt false");
  EXPECT_GE(client->received()["up v"], 1);
}

// On X11 the hooks see every window, root's included: there is nothing to elevate to.
using Elevation = AppTest;
TEST_F(Elevation, RunAsAdminIsNotOfferedOnX11) {
  fs::create_directories(program.dataDir());
  std::ofstream(program.dataDir() / "desktop.json") << R"({"runAsAdmin":true})";
  startApp();
  ASSERT_FALSE(service.waitReport("ready", 30s).is_null()) << "the page did not load";
  json r = service.call("tnRunAsAdmin");
  EXPECT_TRUE(r.value("ok", false)) << r;
  EXPECT_EQ(r.value("value", json()), false);
  EXPECT_EQ(count(program.log(), "runAsAdmin ignored: nothing to elevate to on this desktop"), 1);
}

}  // namespace
}  // namespace talvorn::e2e
