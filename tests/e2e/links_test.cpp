// Links of the program's scheme and the page's settings screen, as the user meets them: a link opened
// while the program runs, the scheme's registration, a server chosen on the page, and the game the
// page is told of.
#include <fstream>
#include <thread>

#include "harness.h"
#include "tray_fakes.h"

namespace talvorn::e2e {
namespace {

using Clock = std::chrono::steady_clock;

class LinksAndSettings : public AppTest {};

// The running program takes the links that later starts bring, the first opened through the desktop's
// handler of the scheme: the page hears of them in order and can take the last once; the first
// start's own link waits for the page. The scheme points at this program.
TEST_F(LinksAndSettings, LinksReachTheRunningProgramsPage) {
  Process& first = startApp({"TALVORN://first"});
  ASSERT_FALSE(service.waitReport("ready", 30s).is_null());
  EXPECT_EQ(service.call("tnTakeLink").value("value", json()), "TALVORN://first");
  json hook =
      service.eval("window.__links = []; window.__tnDeepLink = function (l) { __links.push(l); }; true");
  ASSERT_EQ(hook.value("value", json()), true) << hook;

  const fs::path defaults = program.home() / "config" / "mimeapps.list";
  for (auto deadline = Clock::now() + 10s; !fs::exists(defaults) && Clock::now() < deadline;)
    std::this_thread::sleep_for(100ms);
  const std::string one = "talvorn://invite/Ab1?name=\"x\"", two = "talvorn://invite/second";
  Process opener(
      spawnOptions({"/usr/bin/gio", "open", one}, program.dir() / "gio.txt", -1, program.env(desktop)));
  EXPECT_EQ(opener.wait(10s), 0) << readFile(program.dir() / "gio.txt");
  ASSERT_TRUE(program.waitLog("another instance is running -> exit", 10s));
  Process& second = startApp({two});
  EXPECT_EQ(second.wait(10s), 0);
  json links;
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::sleep_for(100ms))
    if ((links = service.eval("window.__links").value("value", json())).size() >= 2) break;
  EXPECT_EQ(links, json({one, two}));
  EXPECT_EQ(service.call("tnTakeLink").value("value", json()), two);
  EXPECT_EQ(service.call("tnTakeLink").value("value", json()), "");
  EXPECT_TRUE(first.running());

  const fs::path entry = program.home() / "data" / "applications" / "talvorn.desktop";
  EXPECT_NE(readFile(entry).find("\nExec=\"" + program.exe().string() + "\" %u\n"), std::string::npos)
      << readFile(entry);
  EXPECT_NE(readFile(entry).find("\nMimeType=x-scheme-handler/talvorn;\n"), std::string::npos);
  EXPECT_NE(
      readFile(program.home() / "config" / "mimeapps.list").find("x-scheme-handler/talvorn=talvorn.desktop"),
      std::string::npos)
      << "the default handler";
}

// A server chosen on the page is checked, loaded at once and kept for the next starts; one that does
// not answer gets the unreachable page.
TEST_F(LinksAndSettings, ThePageChangesTheServerWithoutARestart) {
  DevService other;
  startApp();
  ASSERT_FALSE(service.waitReport("ready", 30s).is_null());
  // The page goes as soon as the change is made, and with it perhaps the report of the call's result.
  const json changed = service.call("tnSetConfig", {json({{"server", " " + other.origin() + "/ "}}).dump()});
  if (!changed.is_null()) {
    EXPECT_EQ(changed.value("ok", false), true) << changed;
  }
  ASSERT_FALSE(other.waitReport("ready", 30s).is_null()) << "the new server's page loaded";
  EXPECT_EQ(readFile(program.dir() / "server.txt"), other.origin() + "\n");
  json config = json::parse(other.call("tnGetConfig").value("value", std::string("{}")), nullptr, false);
  EXPECT_EQ(config.value("server", ""), other.origin());
  EXPECT_EQ(config.value("version", ""), "2.6.42");
  EXPECT_EQ(count(program.log(), "restart"), 0);

  const json unreachable = other.call("tnSetConfig", {R"({"server":"http://127.0.0.1:9"})"});
  if (!unreachable.is_null()) {
    EXPECT_EQ(unreachable.value("ok", false), true) << unreachable;
  }
  EXPECT_TRUE(program.waitLog("unreachable page shown (en)", 15s));
}

// A game running under a Windows compatibility layer is told to the page; the settings screen shows
// it, and switching game detection off is heard at once, not at the next 10 s pass.
TEST_F(LinksAndSettings, ThePageHearsOfTheGameAndOfTheSwitchAtOnce) {
  runs.push_back(std::make_unique<Process>(spawnOptions(
      {"/bin/bash", "-c", "exec -a 'C:\\Games\\CS2.EXE' sleep 120"}, program.dir() / "game.txt")));
  startApp();
  ASSERT_FALSE(service.waitReport("ready", 30s).is_null());
  json hook = service.eval(
      "window.__activity = []; window.__tnActivity = function (a) { __activity.push(a); }; true");
  ASSERT_EQ(hook.value("value", json()), true) << hook;
  auto activity = [&](size_t n) {
    json seen;
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::sleep_for(100ms))
      if ((seen = service.eval("window.__activity").value("value", json())).size() >= n) break;
    return seen;
  };
  // The first pass ran before the page was there: asking for a pass sends the activity again.
  ASSERT_EQ(service.call("tnSetConfig", {R"({"gameDetect":true})"}).value("ok", false), true);
  EXPECT_EQ(activity(1), json({"Counter-Strike 2"}));
  json config = json::parse(service.call("tnGetConfig").value("value", std::string("{}")), nullptr, false);
  EXPECT_EQ(config.value("game", ""), "Counter-Strike 2");
  ASSERT_EQ(service.call("tnSetConfig", {R"({"gameDetect":false})"}).value("ok", false), true);
  EXPECT_EQ(activity(2), json({"Counter-Strike 2", ""}));
}

// With no game running, the track the music player plays is the activity, with its note.
TEST_F(LinksAndSettings, ThePageHearsOfTheTrackPlaying) {
  std::string bus;
  for (const auto& e : desktop.env())
    if (e.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) bus = e.substr(e.find('=') + 1);
  trayfakes::fakeSpotify spotify(bus);
  const char* artists[] = {"Artist"};
  spotify.play("Playing", g_variant_new_strv(artists, 1), "Song");
  startApp();
  ASSERT_FALSE(service.waitReport("ready", 30s).is_null());
  json hook = service.eval(
      "window.__activity = []; window.__tnActivity = function (a) { __activity.push(a); }; true");
  ASSERT_EQ(hook.value("value", json()), true) << hook;
  ASSERT_EQ(service.call("tnSetConfig", {R"({"gameDetect":true})"}).value("ok", false), true);
  json seen;
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::sleep_for(100ms))
    if (!(seen = service.eval("window.__activity").value("value", json())).empty()) break;
  EXPECT_EQ(seen, json({"\U0001F3B5 Artist - Song"}));
}

}  // namespace
}  // namespace talvorn::e2e
