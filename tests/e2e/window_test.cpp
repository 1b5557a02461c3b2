// The program's window and browser profile as the user meets them across runs.
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.h"

namespace talvorn::e2e {
namespace {

class WindowAndProfile : public AppTest {
 protected:
  // Waits for the ready report of the page of the run started after `reportsBefore` reports.
  void awaitPage(size_t reportsBefore) {
    ASSERT_FALSE(service.waitReport("ready", 30s, reportsBefore).is_null())
        << "the page did not report ready";
  }
  std::string cookies() {
    json r = service.eval("document.cookie");
    return r.value("value", json()).is_string() ? r["value"].get<std::string>() : r.dump();
  }
};

// A sign-in cookie outlives the process: after the window is closed and the program started again,
// and after a restart, which ends the old process at once.
TEST_F(WindowAndProfile, CookiesOutliveCloseAndRestart) {
  program.writeSettings({{"closeToTray", false}});
  Process& first = startApp();
  awaitPage(0);
  json set = service.eval("document.cookie = 'session=abc123; max-age=86400; path=/'; document.cookie");
  ASSERT_EQ(set.value("value", json()), "session=abc123") << set;
  auto w = desktop.window(first.pid(), 10s);
  ASSERT_TRUE(w);
  ASSERT_TRUE(
      desktop.x({"/usr/bin/xdotool", "windowactivate", "--sync", *w, "key", "--clearmodifiers", "alt+F4"}));
  ASSERT_EQ(first.wait(10s), 0);
  first.kill();  // the browser's helper processes too

  size_t before = service.reports().size();
  Process& second = startApp();
  awaitPage(before);
  EXPECT_EQ(cookies(), "session=abc123") << "after closing and starting again";
  EXPECT_TRUE(fs::is_regular_file(program.dataDir() / "EBWebView" / "Default" / "Cookies"))
      << "kept in the profile";

  // What a restart does: a new instance told to wait for this one, which then ends at once.
  before = service.reports().size();
  Process& third = startApp({"--restart", std::to_string(second.pid())});
  ASSERT_TRUE(program.waitLog(" start ", 10s, 3));
  second.signal(SIGKILL);
  ASSERT_EQ(second.wait(5s), 128 + SIGKILL);
  second.kill();
  awaitPage(before);
  EXPECT_EQ(cookies(), "session=abc123") << "after a restart";
  EXPECT_TRUE(third.running());
}

// 1320 x 820 and the 420 x 600 minimum are outer sizes, frame included, and the outer window is
// centred on the screen (openbox on 1600 x 1000, no panels: the work area is the whole screen).
void expectOuterWindow(const Desktop& desktop, const std::string& w) {
  // The frame is announced after the window is mapped, and the program answers that; wait for the
  // outer size to settle.
  std::optional<frameExtents> f;
  std::optional<rect> client;
  rect outer;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(100ms)) {
    f = desktop.extents(w);
    client = desktop.client(w);
    if (!f || !client) continue;
    outer = {client->x - f->left, client->y - f->top, client->width + f->left + f->right,
             client->height + f->top + f->bottom};
    if (outer.width == 1320 && outer.height == 820 && outer.x == (1600 - 1320) / 2 &&
        outer.y == (1000 - 820) / 2)
      break;
  }
  ASSERT_TRUE(f) << "openbox reports no frame";
  ASSERT_TRUE(client);
  EXPECT_EQ(f->top, f->left) << "no title bar: the page draws its own";
  EXPECT_EQ(outer.width, 1320);
  EXPECT_EQ(outer.height, 820);
  EXPECT_EQ(outer.x, (1600 - 1320) / 2);
  EXPECT_EQ(outer.y, (1000 - 820) / 2);

  auto hints = desktop.x({"/usr/bin/xprop", "-id", w, "WM_NORMAL_HINTS"});
  ASSERT_TRUE(hints);
  const std::string minimum = "program specified minimum size: " + std::to_string(420 - f->left - f->right) +
                              " by " + std::to_string(600 - f->top - f->bottom);
  EXPECT_NE(hints->find(minimum), std::string::npos) << minimum << "\n" << *hints;
  std::cerr << "frame extents left " << f->left << " right " << f->right << " top " << f->top << " bottom "
            << f->bottom << "\n";
}

TEST_F(WindowAndProfile, OuterSizeMinimumAndCentreIncludeTheFrame) {
  Process& app = startApp();
  ASSERT_TRUE(program.waitLog("window ready, running", 30s));
  auto w = desktop.window(app.pid(), 10s);
  ASSERT_TRUE(w);
  expectOuterWindow(desktop, *w);
}

// Started hidden, the window is framed only when a second start brings it forward.
TEST_F(WindowAndProfile, WindowStartedInTheTrayGetsTheSameOuterSize) {
  Process& app = startApp({"--tray"});
  ASSERT_TRUE(program.waitLog("window ready, running", 30s));
  startApp();
  ASSERT_TRUE(program.waitLog("another instance is running -> exit", 10s));
  auto w = desktop.window(app.pid(), 10s);
  ASSERT_TRUE(w);
  expectOuterWindow(desktop, *w);
}

// Without a display the program says so on its error output, opens nothing (no download page of a
// browser runtime that Linux does not use) and ends with 0. Both ways of opening are watched: a
// fake xdg-open first on PATH and the desktop's default handler for web addresses.
TEST(NoDisplay, SaysWhatIsMissingOpensNothingAndEndsWithZero) {
  Desktop desktop;  // present, but the program is not told about it
  for (const std::string display : {"DISPLAY", "DISPLAY=:4242"}) {
    SCOPED_TRACE(display);
    ProgramDir program;
    const fs::path bin = program.home() / "bin", opened = program.home() / "opened.txt";
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho \"$@\" >> " << opened.string() << "\n";
    fs::permissions(bin / "xdg-open", fs::perms(0755));
    fs::create_directories(program.home() / "data" / "applications");
    std::ofstream(program.home() / "data" / "applications" / "recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=recorder\nExec=" << (bin / "xdg-open").string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::ofstream(program.home() / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=recorder.desktop\n"
           "x-scheme-handler/https=recorder.desktop\n";

    auto app = program.start(
        desktop, {}, {display, "WAYLAND_DISPLAY", "PATH=" + bin.string() + ":" + std::getenv("PATH")});
    EXPECT_EQ(app->wait(30s), 0);
    auto lines = program.logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "browser control not created");
    const std::string out = program.output();
    EXPECT_NE(out.find("TALVORN cannot open its window: no display was found."), std::string::npos) << out;
    EXPECT_EQ(out.find("WebView2"), std::string::npos) << out;
    // An address opened now, by the desktop's default handler: once it is written, a handler the
    // program started on its way out has had its time to write too.
    const std::string probe = "https://probe.test/after-the-end";
    Process opener(
        spawnOptions({"/usr/bin/gio", "open", probe}, program.home() / "gio.txt", -1, program.env(desktop)));
    EXPECT_EQ(opener.wait(10s), 0) << readFile(program.home() / "gio.txt");
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         readFile(opened).find(probe) == std::string::npos && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(readFile(opened), probe + "\n") << "only the test's own address is opened";
  }
}

// The error box with each Persian text: every line of its message begins with a right-to-left mark,
// so lines that begin with a Latin word still read right to left.
TEST(PersianBox, EveryLineBeginsWithARightToLeftMark) {
  Desktop desktop;
  const std::string rlm = "\u200F";
  struct Case {
    const char* text;
    size_t lines;
  };
  for (const Case& c :
       {Case{"crash", 6}, Case{"noDisplay", 2}, Case{"engineFailed", 2}, Case{"runtimeMissing", 2}}) {
    SCOPED_TRACE(c.text);
    TempDir dir("talvorn-msgbox");
    Process probe(
        spawnOptions({helperPath("msgbox_probe"), c.text}, dir.path() / "stderr.txt", 1, desktop.env()));
    EXPECT_EQ(probe.readLine(20s), "direction rtl");
    std::vector<std::string> lines;
    for (auto line = probe.readLine(5s); line && *line != "--end--"; line = probe.readLine(5s))
      lines.push_back(*line);
    EXPECT_EQ(lines.size(), c.lines);
    for (const auto& line : lines) EXPECT_EQ(line.rfind(rlm, 0), 0u) << line;
    EXPECT_EQ(probe.wait(10s), 0) << "the box closes";
  }
}

}  // namespace
}  // namespace talvorn::e2e
