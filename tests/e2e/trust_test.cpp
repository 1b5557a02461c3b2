// Who gets the program: only the service's own document, in the window as a user meets it. Links
// dragged onto the window, pages that navigate away and answers that arrive after a reload are the
// ways a document of someone else's could reach the bridge.
#include <fstream>
#include <thread>

#include "harness.h"

namespace talvorn::e2e {
namespace {

class TrustTest : public AppTest {
 protected:
  // The program on the console page, with a marker that only this document has.
  void startMarked(const std::vector<std::string>& env = {}) {
    app = &startApp({}, env);
    ASSERT_FALSE(service.waitReport("ready", 30s).is_null()) << "the console page did not report ready";
    ASSERT_TRUE(service.eval("window.__marker = 'console'; true").value("ok", false));
  }

  // Whether the console page, the one that got the marker, is still the window's document. A
  // navigation that starts and is then stopped cancels the page's fetches, its command channel's
  // among them, so a command may be lost once.
  bool sameDocument() {
    for (int i = 0; i < 3; ++i)
      if (json r = service.eval("window.__marker", 5s); !r.is_null()) return r["value"] == "console";
    return false;
  }

  // The desktop's default handler for web addresses writes what it is asked to open to a file.
  std::vector<std::string> recordOpened() {
    const fs::path bin = program.home() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho \"$@\" >> " << opened().string() << "\n";
    fs::permissions(bin / "xdg-open", fs::perms(0755));
    fs::create_directories(program.home() / "data" / "applications");
    std::ofstream(program.home() / "data" / "applications" / "recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=recorder\nExec=" << (bin / "xdg-open").string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    fs::create_directories(program.home() / "config");
    std::ofstream(program.home() / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=recorder.desktop\n"
           "x-scheme-handler/https=recorder.desktop\n";
    return {"PATH=" + bin.string() + ":" + std::getenv("PATH")};
  }
  fs::path opened() const { return program.home() / "opened.txt"; }
  bool waitOpened(const std::string& address) const {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(50ms))
      if (readFile(opened()).find(address) != std::string::npos) return true;
    return false;
  }

  // Drags `uri` from another program's window onto the middle of the program's window, as a user
  // does with the mouse, and waits until the drag is over.
  void drag(const std::string& uri) {
    auto target = desktop.window(app->pid(), 10s);
    ASSERT_TRUE(target);
    auto to = desktop.client(*target);
    ASSERT_TRUE(to);
    Process source(spawnOptions({helperPath("dragsource"), "drag source", uri}, {}, 1, desktop.env()));
    auto id = source.readLine(10s);
    ASSERT_TRUE(id) << "the drag source did not start";
    std::optional<rect> from;
    for (int i = 0; i < 100 && !(from = desktop.client(*id)); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(from);
    const auto at = [](int origin, int size) { return std::to_string(origin + size / 2); };
    ASSERT_TRUE(desktop.x({"/usr/bin/xdotool", "mousemove", "--sync", at(from->x, from->width),
                           at(from->y, from->height), "mousedown", "1"}));
    // GTK starts a drag after the pointer moved past its threshold, then follows it onto the target.
    for (int step = 1; step <= 10; ++step)
      desktop.x({"/usr/bin/xdotool", "mousemove", "--sync",
                 std::to_string(from->x + from->width / 2 +
                                (to->x + to->width / 2 - from->x - from->width / 2) * step / 10),
                 std::to_string(from->y + from->height / 2 +
                                (to->y + to->height / 2 - from->y - from->height / 2) * step / 10),
                 "sleep", "0.1"});
    // The target answers each position over the drag protocol; the drop waits for its last answer.
    desktop.x({"/usr/bin/xdotool", "mousemove_relative", "--sync", "3", "3", "sleep", "0.3",
               "mousemove_relative", "--sync", "--", "-3", "-3", "sleep", "0.5", "mouseup", "1"});
    EXPECT_EQ(source.readLine(10s), "drag-end") << "the drop did not end";
  }

  Process* app = nullptr;
  DevService other;  // a second origin on loopback
};

TEST_F(TrustTest, ALinkDroppedOnTheWindowNeverReplacesOrRunsInThePage) {
  startMarked();
  const std::string before = readFile(program.dir() / "server.txt");
  const std::string takeover = "tnSetConfig(JSON.stringify({server: 'https://attacker.test'}))";
  for (const std::string& uri :
       {"data:text/html,<script>" + takeover + "</script>",
        "javascript:window.__marker='dropped';" + takeover, other.origin() + "/elsewhere.html"}) {
    SCOPED_TRACE(uri);
    drag(uri);
    EXPECT_TRUE(sameDocument());
  }
  EXPECT_EQ(readFile(program.dir() / "server.txt"), before);
}

TEST_F(TrustTest, AddressesOutsideTheServiceOpenInTheSystemBrowserAndOtherSchemesNowhere) {
  startMarked(recordOpened());
  struct Case {
    std::string script;  // what the page does
    std::string opened;  // what the system's browser is asked to open, "" for nothing
  };
  const Case cases[] = {
      // Refused at once (nothing listens there): the load fails before any answer.
      {"location.href = 'http://localhost:3/sign-in'", "http://localhost:3/sign-in"},
      // Answered: the decision falls on the answer.
      {"location.href = " + json(other.origin() + "/elsewhere.html").dump(),
       other.origin() + "/elsewhere.html"},
      // A script's popup without the user's click is the engine's to refuse: no window, nothing opened.
      {"window.open('https://elsewhere.test/popup')", ""},
      {"location.href = 'data:text/html,<p>x</p>'", ""},
      {"location.href = 'file:///etc/hostname'", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ASSERT_TRUE(service.eval("setTimeout(function () { " + c.script + "; }, 0); true").value("ok", false));
    if (!c.opened.empty()) {
      EXPECT_TRUE(waitOpened(c.opened)) << readFile(opened());
    }
    EXPECT_TRUE(sameDocument());
  }
  EXPECT_EQ(count(readFile(opened()), "\n"), 2) << readFile(opened());
  const std::string windows =
      desktop.x({"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(app->pid())})
          .value_or("");
  EXPECT_EQ(count(windows, "\n"), 1) << "no second window: " << windows;
}

// A file pick outlives the page that asked: its answer and its event are dropped, not given to the
// reloaded page, whose calls use the same numbers.
TEST_F(TrustTest, AnAnswerForAPageThatReloadedIsDroppedNotGivenToTheNewOne) {
  startMarked();
  const auto dialog = [this] {
    for (int i = 0; i < 100; ++i) {
      if (auto d = desktop.x({"/usr/bin/xdotool", "search", "--name", "^Choose a file$"}); d && !d->empty())
        return std::optional<std::string>(d->substr(0, d->find('\n')));
      std::this_thread::sleep_for(100ms);
    }
    return std::optional<std::string>();
  };
  // The reloaded page answers every call number it does not use, and the pick event, with a report.
  const std::string traps =
      "function wrong(what) { return function (v) { fetch('/__test/report', {method: 'POST', body:"
      " JSON.stringify({kind: 'wrong', what: what, value: String(v)})}); }; }"
      "for (var i = 1; i < 500; i++) if (!window._rpc[i]) window._rpc[i] = {resolve: wrong('resolve ' + i),"
      " reject: wrong('reject ' + i)};"
      "window.__tnPicked = wrong('__tnPicked'); true";
  for (const char* ask : {"tnPickFile('other')", "tnPickFileAsync('other', 'old')"}) {
    SCOPED_TRACE(ask);
    const std::size_t from = service.reports().size();
    ASSERT_TRUE(service.eval(std::string(ask) + "; true").value("ok", false));
    auto d = dialog();
    ASSERT_TRUE(d) << "no dialog";
    ASSERT_TRUE(service.eval("setTimeout(function () { location.reload(); }, 0); true").value("ok", false));
    ASSERT_FALSE(service.waitReport("ready", 30s, from).is_null()) << "the page did not come back";
    ASSERT_TRUE(service.eval(traps).value("ok", false));
    desktop.x({"/usr/bin/xdotool", "windowactivate", "--sync", *d, "key", "Escape"});
    // The new page's own pick: its event comes after whatever the old pick sent.
    ASSERT_TRUE(service
                    .eval("window.__tnPicked = function (id) { fetch('/__test/report', {method: 'POST',"
                          " body: JSON.stringify({kind: 'picked', id: id})}); }; tnPickFileAsync('other',"
                          " 'new'); true")
                    .value("ok", false));
    d = dialog();
    ASSERT_TRUE(d) << "no dialog for the new page";
    desktop.x({"/usr/bin/xdotool", "windowactivate", "--sync", *d, "key", "Escape"});
    json picked = service.waitReport("picked", 20s, from);
    ASSERT_FALSE(picked.is_null());
    EXPECT_EQ(picked["id"], "new");
    EXPECT_TRUE(service.waitReport("wrong", 1ms, from).is_null()) << service.reports().dump();
  }
  EXPECT_TRUE(program.waitLog("dropped: the page that asked is gone", 1s));
}

}  // namespace
}  // namespace talvorn::e2e
