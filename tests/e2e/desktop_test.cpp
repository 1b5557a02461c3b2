// The main window as the user and the page handle it on an X desktop: the page's title bar moving and
// sizing it, full screen, closing, its placement across runs, always-on-top, and the tray.
#include <thread>

#include "harness.h"
#include "tray_fakes.h"

#include <X11/Xlib.h>

namespace talvorn::e2e {
namespace {

using Clock = std::chrono::steady_clock;

class DesktopWindow : public AppTest {
 protected:
  // Starts the program and waits for its page; the window's id.
  std::string startAndWait(const std::vector<std::string>& args = {}) {
    const size_t before = service.reports().size();
    app_ = &startApp(args);
    EXPECT_FALSE(service.waitReport("ready", 30s, before).is_null()) << "the page did not report ready";
    auto w = desktop.window(app_->pid(), 10s);
    EXPECT_TRUE(w);
    return w.value_or("");
  }

  // Waits until `test` holds for the window's outer rectangle; the last rectangle seen.
  rect waitOuter(const std::string& w, const std::function<bool(const rect&)>& test,
                 milliseconds limit = 5s) {
    rect last;
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      if (auto r = desktop.outer(w)) last = *r;
      if (test(last)) break;
    }
    return last;
  }

  bool waitState(const std::string& w, const std::string& state, bool on, milliseconds limit = 5s) {
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline; std::this_thread::sleep_for(50ms))
      if (desktop.hasState(w, state) == on) return true;
    return false;
  }

  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    ASSERT_TRUE(desktop.x(args));
  }

  // A press in the page at (x, y) of the screen that asks for `command`, then a pull by (dx, dy) once
  // the window manager has taken the pointer for the move or size.
  void pressAndPull(const std::string& w, const std::string& command, int x, int y, int dx, int dy) {
    json set = service.eval("window.__onPress = " + json(command).dump() + "; true");
    ASSERT_EQ(set.value("value", json()), true) << set;
    xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
    // The command reaches the window manager on a later turn of the program's loop, however busy the
    // machine is: its grab of the pointer takes the pointer out of the window, which the window hears
    // as a crossing of mode "grab".
    Display* d = XOpenDisplay(desktop.display().c_str());
    ASSERT_TRUE(d);
    const Window window = std::stoul(w, nullptr, 0);
    XSelectInput(d, window, LeaveWindowMask);
    XSync(d, False);
    xdotool({"mousedown", "1"});
    bool grabbed = false;
    for (auto deadline = Clock::now() + 10s; !grabbed && Clock::now() < deadline;) {
      XEvent e;
      if (XCheckTypedWindowEvent(d, window, LeaveNotify, &e))
        grabbed = e.xcrossing.mode == NotifyGrab;
      else
        std::this_thread::sleep_for(20ms);
    }
    XCloseDisplay(d);
    ASSERT_TRUE(grabbed) << "the window manager never took the pointer for " << command;
    for (int i = 1; i <= 5; ++i) {
      xdotool({"mousemove", std::to_string(x + dx * i / 5), std::to_string(y + dy * i / 5)});
      std::this_thread::sleep_for(30ms);
    }
    xdotool({"mouseup", "1"});
  }

  Process* app_ = nullptr;
};

// The page's title bar is its own: the frame has no caption, a press on the bar moves the window
// through the window manager, a press on the top edge sizes it, and "max" maximises and restores.
TEST_F(DesktopWindow, ThePageMovesSizesAndMaximisesItsCaptionlessWindow) {
  const std::string w = startAndWait();
  ASSERT_FALSE(w.empty());
  json hook = service.eval(
      "document.addEventListener('mousedown',"
      "  function () { if (window.__onPress) tnWin(window.__onPress); }, true); true");
  ASSERT_EQ(hook.value("value", json()), true) << hook;
  const rect start = waitOuter(w, [](const rect& r) { return r.width == 1320; });
  auto f = desktop.extents(w);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->top, f->left) << "no title bar";

  pressAndPull(w, "drag", start.x + 600, start.y + 20, -120, 60);
  rect moved = waitOuter(w, [&](const rect& r) { return r.x == start.x - 120 && r.y == start.y + 60; });
  EXPECT_EQ(moved, (rect{start.x - 120, start.y + 60, start.width, start.height}))
      << "moved with the pointer";

  pressAndPull(w, "rs-t", moved.x + 600, moved.y + 2, 0, -50);
  rect taller = waitOuter(w, [&](const rect& r) { return r.height == moved.height + 50; });
  EXPECT_EQ(taller.height, moved.height + 50) << "sized from the top edge";
  EXPECT_EQ(taller.y, moved.y - 50);
  EXPECT_EQ(taller.width, moved.width);

  ASSERT_EQ(service.call("tnWin", {"max"}).value("ok", false), true);
  EXPECT_TRUE(waitState(w, "_NET_WM_STATE_MAXIMIZED_VERT", true));
  EXPECT_EQ(service.call("tnWinMax").value("value", json()), true);
  ASSERT_EQ(service.call("tnWin", {"max"}).value("ok", false), true);
  EXPECT_TRUE(waitState(w, "_NET_WM_STATE_MAXIMIZED_VERT", false));
  EXPECT_EQ(waitOuter(w, [&](const rect& r) { return r == taller; }), taller) << "restored where it was";
  EXPECT_EQ(service.call("tnWinMax").value("value", json()), false);

  ASSERT_EQ(service.call("tnWin", {"min"}).value("ok", false), true);
  EXPECT_TRUE(waitState(w, "_NET_WM_STATE_HIDDEN", true));
  EXPECT_TRUE(app_->running());
}

// Full screen covers the whole monitor and gives back the window as it was; a second "on" changes
// nothing.
TEST_F(DesktopWindow, FullScreenCoversTheMonitorAndComesBack) {
  const std::string w = startAndWait();
  ASSERT_FALSE(w.empty());
  const rect before = waitOuter(w, [](const rect& r) { return r.width == 1320; });
  for (int i = 0; i < 2; ++i) ASSERT_EQ(service.call("tnFullscreen", {true}).value("ok", false), true);
  EXPECT_TRUE(waitState(w, "_NET_WM_STATE_FULLSCREEN", true));
  auto client = [&] { return desktop.client(w).value_or(rect{}); };
  for (auto deadline = Clock::now() + 5s; client() != rect{0, 0, 1600, 1000} && Clock::now() < deadline;)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(client(), (rect{0, 0, 1600, 1000}));

  ASSERT_EQ(service.call("tnFullscreen", {false}).value("ok", false), true);
  EXPECT_TRUE(waitState(w, "_NET_WM_STATE_FULLSCREEN", false));
  EXPECT_EQ(waitOuter(w, [&](const rect& r) { return r == before; }), before);
}

// With no tray on the desktop a close cannot hide the window (nothing could bring it back): it is
// minimised and the program goes on.
TEST_F(DesktopWindow, WithoutATrayClosingMinimises) {
  const std::string w = startAndWait();
  ASSERT_FALSE(w.empty());
  xdotool({"windowactivate", "--sync", w, "key", "--clearmodifiers", "alt+F4"});
  EXPECT_TRUE(waitState(w, "_NET_WM_STATE_HIDDEN", true));
  EXPECT_TRUE(app_->running());
  EXPECT_EQ(count(program.log(), "no tray"), 1);
}

// The frame's rectangle is remembered and given back at each start, exactly: five runs in a row do
// not move the window by the frame's size, and a maximised window opens maximised and restores to
// the remembered rectangle.
TEST_F(DesktopWindow, PlacementSurvivesRestartsWithoutDrift) {
  const json placed = {{"L", 100}, {"T", 60}, {"R", 1100}, {"B", 760}, {"Max", false}};
  program.writeSettings({{"closeToTray", false}, {"winPos", placed}});
  const rect want{100, 60, 1000, 700};
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string w = startAndWait();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(waitOuter(w, [&](const rect& r) { return r == want; }), want);
    // The watcher's record (every 3 s) must not differ from what was restored.
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(program.settings().value("winPos", json()), placed);
    app_->signal(SIGTERM);
    ASSERT_EQ(app_->wait(10s), 0);
  }

  json maxed = placed;
  maxed["Max"] = true;
  program.writeSettings({{"closeToTray", false}, {"winPos", maxed}});
  const std::string w = startAndWait();
  EXPECT_TRUE(waitState(w, "_NET_WM_STATE_MAXIMIZED_VERT", true)) << "opens maximised";
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(program.settings().value("winPos", json()), maxed) << "the normal rectangle is kept";
  ASSERT_EQ(service.call("tnWin", {"max"}).value("ok", false), true);
  EXPECT_EQ(waitOuter(w, [&](const rect& r) { return r == want; }), want) << "restores to it";
}

// A first run records where the window opened; a maximised window keeps the rectangle from before.
TEST_F(DesktopWindow, TheOpeningAndTheMaximisedPlacementAreRecorded) {
  const std::string w = startAndWait();
  ASSERT_FALSE(w.empty());
  const json centred = {{"L", 140}, {"T", 90}, {"R", 1460}, {"B", 910}, {"Max", false}};
  json saved;
  for (auto deadline = Clock::now() + 8s; saved != centred && Clock::now() < deadline;
       std::this_thread::sleep_for(200ms))
    saved = program.settings().value("winPos", json());
  EXPECT_EQ(saved, centred);

  ASSERT_EQ(service.call("tnWin", {"max"}).value("ok", false), true);
  json maxed = centred;
  maxed["Max"] = true;
  for (auto deadline = Clock::now() + 8s; saved != maxed && Clock::now() < deadline;
       std::this_thread::sleep_for(200ms))
    saved = program.settings().value("winPos", json());
  EXPECT_EQ(saved, maxed) << "maximised, with the rectangle from before";
}

// Always-on-top touches only windows that carry the program's name (or its own), through the
// window manager's state.
TEST_F(DesktopWindow, TopmostSetsAboveOnANamedWindowAndRefusesOthers) {
  const std::string w = startAndWait();
  ASSERT_FALSE(w.empty());
  auto open = [&](const std::string& title) {
    runs.push_back(std::make_unique<Process>(spawnOptions(
        {helperPath("titledwindow"), title}, program.dir() / (title + ".txt"), 1, desktop.env())));
    auto id = runs.back()->readLine(10s);
    EXPECT_TRUE(id);
    return desktop.window(runs.back()->pid(), 10s, title).value_or("");
  };
  const std::string named = open("TALVORN overlay"), other = open("Some game");
  ASSERT_FALSE(named.empty());
  ASSERT_FALSE(other.empty());

  EXPECT_EQ(service.call("tnTopmost", {"overlay", true}).value("value", json()), true);
  EXPECT_TRUE(waitState(named, "_NET_WM_STATE_ABOVE", true));
  EXPECT_EQ(service.call("tnTopmost", {"overlay", false}).value("value", json()), true);
  EXPECT_TRUE(waitState(named, "_NET_WM_STATE_ABOVE", false));

  // Another program's window without the name is never chosen, also when it has the focus.
  xdotool({"windowactivate", "--sync", other});
  EXPECT_EQ(service.call("tnTopmost", {"Some game", true}).value("value", json()), false);
  EXPECT_FALSE(desktop.hasState(other, "_NET_WM_STATE_ABOVE"));

  EXPECT_EQ(service.call("tnTopmost", {"TALVORN", true}).value("value", json()), true);
  EXPECT_TRUE(waitState(w, "_NET_WM_STATE_ABOVE", true)) << "the program's own window";
}

// The menu's item ids, as the tray host sees them.
enum class menuId : gint32 { mute = 2, closeToTray = 5, quit = 9, liteMode = 40, netSystem = 42 };

// A desktop with a tray host and a notification server on its session bus.
class TrayDesktop : public DesktopWindow {
 protected:
  void SetUp() override {
    for (const auto& e : desktop.env())
      if (e.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) bus_ = e.substr(e.find('=') + 1);
    ASSERT_FALSE(bus_.empty());
    watcher_ = std::make_unique<trayfakes::fakeWatcher>(bus_, true);
    notes_ =
        std::make_unique<trayfakes::fakeNotifications>(bus_, std::vector<std::string>{"body", "body-markup"});
    client_ = trayfakes::connect(bus_);
    ASSERT_TRUE(client_);
  }
  void TearDown() override {
    DesktopWindow::TearDown();
    if (client_) g_object_unref(client_);
  }

  // Starts the program and waits for its page and for its item on the watcher; the window's id.
  std::string startWithTray(const std::vector<std::string>& args = {}) {
    const std::string w = startAndWait(args);
    EXPECT_TRUE(watcher_->waitFor([&] { return !watcher_->registered.empty(); })) << "the item registers";
    return w;
  }

  // A call to the program's item or menu, as the tray host makes it; the reply or null.
  GVariant* call(const char* path, const char* iface, const char* method, GVariant* params) {
    const std::string item = watcher_->items().front();
    return g_dbus_connection_call_sync(client_, item.c_str(), path, iface, method, params, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }
  void click(menuId id) {
    GVariant* r = call("/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", gint32(id), "clicked", g_variant_new_int32(0), 0u));
    ASSERT_TRUE(r);
    g_variant_unref(r);
  }
  std::string tooltip() {
    GVariant* r = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"));
    if (!r) return "";
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    const gchar* title = nullptr;
    g_variant_get(v, "(&sa(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
    std::string out = title ? title : "";
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
  }
  std::vector<trayfakes::fakeNotifications::notification> shown() {
    std::lock_guard lock(notes_->mu);
    return notes_->shown;
  }
  bool mapped(const std::string& w) {
    auto out = desktop.x({"/usr/bin/xwininfo", "-id", w});
    return out && out->find("Map State: IsViewable") != std::string::npos;
  }
  bool waitMapped(const std::string& w, bool on) {
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::sleep_for(50ms))
      if (mapped(w) == on) return true;
    return false;
  }
  void closeWindow(const std::string& w) {
    xdotool({"windowactivate", "--sync", w, "key", "--clearmodifiers", "alt+F4"});
  }

  std::string bus_;
  std::unique_ptr<trayfakes::fakeWatcher> watcher_;
  std::unique_ptr<trayfakes::fakeNotifications> notes_;
  GDBusConnection* client_ = nullptr;
};

const char* const hint =
    "TALVORN keeps running in the system tray so your voice stays connected. Right-click the icon to quit.";

// Closing hides the window to the tray (the program goes on), with the hint the first time only; a
// click on the icon brings it back. The tooltip follows the page's voice state.
TEST_F(TrayDesktop, ClosingHidesToTheTrayAndTheIconBringsTheWindowBack) {
  const std::string w = startWithTray();
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(tooltip(), "TALVORN");
  ASSERT_EQ(service.call("tnState", {R"({"inVoice":true,"muted":true})"}).value("ok", false), true);
  EXPECT_EQ(tooltip(), "TALVORN — mic muted");

  for (std::size_t round = 0; round < 2; ++round) {
    SCOPED_TRACE("close " + std::to_string(round + 1));
    closeWindow(w);
    EXPECT_TRUE(waitMapped(w, false)) << "hidden";
    EXPECT_TRUE(app_->running());
    // After the second close, a notification of the page's own: it reaches the server after any hint
    // that close sent, so once it is there a second hint would be too.
    if (round == 1) {
      ASSERT_EQ(service.call("tnNotify", {"Probe", "after the second close"}).value("ok", false), true);
    }
    EXPECT_TRUE(notes_->waitFor([&] { return notes_->shown.size() > round; }, 5s));
    GVariant* r =
        call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
    ASSERT_TRUE(r);
    g_variant_unref(r);
    EXPECT_TRUE(waitMapped(w, true)) << "back after a click on the icon";
  }
  auto notes = shown();
  ASSERT_EQ(notes.size(), 2u) << "the hint is shown once";
  EXPECT_EQ(notes[0].summary, "TALVORN");
  EXPECT_EQ(notes[0].body, hint);
  EXPECT_EQ(notes[1].summary, "Probe");
  EXPECT_EQ(program.settings().value("trayHinted", false), true);

  ASSERT_EQ(service.call("tnSetConfig", {R"({"lang":"fa"})"}).value("ok", false), true);
  EXPECT_EQ(tooltip(), "TALVORN — میکروفون قطع") << "the language changes the tooltip at once";
}

// The menu's items do what they say: settings change and are saved, the page hears of Lite mode
// without a restart, the voice items act as the hotkeys, Quit ends the program.
TEST_F(TrayDesktop, MenuItemsDoWhatTheySay) {
  const std::string w = startWithTray();
  ASSERT_FALSE(w.empty());
  json hooks = service.eval(
      "window.__events = []; window.tnSetLow = function (v) { window.__events.push('low ' + v); };"
      "window.__tnHotkey = function (a, d) { window.__events.push(a + ' ' + d); }; true");
  ASSERT_EQ(hooks.value("value", json()), true) << hooks;
  ASSERT_EQ(service.call("tnState", {R"({"inVoice":true})"}).value("ok", false), true);

  click(menuId::closeToTray);
  click(menuId::liteMode);
  click(menuId::mute);
  click(menuId::netSystem);  // already checked: no restart
  json events;
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::sleep_for(100ms))
    if ((events = service.eval("window.__events").value("value", json())).size() >= 2) break;
  EXPECT_EQ(events, json({"low true", "mute true"}));
  json settings = program.settings();
  EXPECT_EQ(settings.value("closeToTray", true), false);
  EXPECT_EQ(settings.value("lowMode", false), true);
  EXPECT_EQ(count(program.log(), "restart"), 0);

  click(menuId::quit);
  EXPECT_EQ(app_->wait(10s), 0);
  EXPECT_EQ(program.logLines().back(), "exit");
}

// The page's notification reaches the server as text: its markup is escaped.
TEST_F(TrayDesktop, NotificationsCarryThePageTextEscaped) {
  startWithTray();
  ASSERT_EQ(service.call("tnNotify", {"Call", "<b>Ana</b> & \"Bo\" 'joined'"}).value("ok", false), true);
  ASSERT_TRUE(notes_->waitFor([&] { return !notes_->shown.empty(); }, 5s));
  auto notes = shown();
  EXPECT_EQ(notes[0].summary, "Call");
  EXPECT_EQ(notes[0].body, "&lt;b&gt;Ana&lt;/b&gt; &amp; &quot;Bo&quot; &apos;joined&apos;");
}

// Out of sight while it streams, the page goes on as if seen: not hidden, timers at full speed.
// Without streaming, the same close hides the page.
TEST_F(TrayDesktop, APageThatStreamsIsNotSlowedWhileTheWindowIsInTheTray) {
  const std::string w = startWithTray();
  ASSERT_FALSE(w.empty());
  json probe = service.eval(
      "window.__ticks = 0; setInterval(function () { window.__ticks++; }, 50);"
      "window.__seen = []; document.addEventListener('visibilitychange', function () {"
      "  window.__seen.push(document.visibilityState); }); true");
  ASSERT_EQ(probe.value("value", json()), true) << probe;
  ASSERT_EQ(service.call("tnStreaming", {true}).value("ok", false), true);
  closeWindow(w);
  EXPECT_TRUE(waitState(w, "_NET_WM_STATE_SKIP_TASKBAR", true)) << "out of the task bar";
  std::this_thread::sleep_for(500ms);
  const int before = service.eval("window.__ticks").value("value", 0);
  std::this_thread::sleep_for(2s);
  const int after = service.eval("window.__ticks").value("value", 0);
  // 40 ticks at its pace; a hidden page's timer gets one a second, 2 here, and a loaded machine delays a
  // 50 ms timer far less than that.
  EXPECT_GE(after - before, 10) << "a 50 ms timer runs at its pace (hidden pages get one tick a second)";
  EXPECT_EQ(service.eval("document.visibilityState").value("value", json()), "visible");
  EXPECT_EQ(service.eval("window.__seen").value("value", json()), json::array());

  GVariant* r =
      call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
  ASSERT_TRUE(r);
  g_variant_unref(r);
  EXPECT_TRUE(waitState(w, "_NET_WM_STATE_SKIP_TASKBAR", false));
  ASSERT_EQ(service.call("tnStreaming", {false}).value("ok", false), true);
  closeWindow(w);
  EXPECT_TRUE(waitMapped(w, false));
  json seen;
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::sleep_for(100ms))
    if ((seen = service.eval("window.__seen").value("value", json())).size() >= 1) break;
  EXPECT_EQ(seen, json({"hidden"})) << "without streaming the page is hidden with its window";
}

}  // namespace
}  // namespace talvorn::e2e
