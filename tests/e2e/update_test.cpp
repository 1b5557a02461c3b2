// The self-update with the real program: a newer signed build from the service is swapped in and
// started; every bad offer leaves the running program as it was and says why.
#include <fstream>
#include <future>
#include <sstream>

#include "harness.h"

namespace talvorn::e2e {
namespace {

using Clock = std::chrono::steady_clock;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Update : public AppTest {
 protected:
  // The service offers `build` as version `version`, signed with the tests' key unless `sign` is off.
  void offer(const std::string& version, const fs::path& build, bool sign = true) {
    const fs::path dl = root.path() / "download";
    fs::create_directories(dl);
    std::ofstream(dl / "desktop.json") << R"({"version":")" << version << R"("})";
    fs::copy_file(build, dl / "TALVORN.exe", fs::copy_options::overwrite_existing);
    fs::remove(dl / "TALVORN.exe.sig");
    if (!sign) return;
    const fs::path raw = root.path() / "sig.bin";
    ASSERT_TRUE(desktop.x({"/usr/bin/openssl", "pkeyutl", "-sign", "-rawin", "-inkey", keyPath(), "-in",
                           (dl / "TALVORN.exe").string(), "-out", raw.string()}));
    auto text = desktop.x({"/usr/bin/base64", "-w0", raw.string()});
    ASSERT_TRUE(text);
    std::ofstream(dl / "TALVORN.exe.sig") << *text << "\n";
  }

  static std::string keyPath() { return std::string(TALVORN_SOURCE_DIR) + "/tests/e2e/update-key.pem"; }

  // The question or error box the program shows beside its window.
  std::optional<std::string> box(pid_t pid, milliseconds limit) {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(100ms)) {
      auto ids = desktop.x({"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
      std::istringstream in(ids.value_or(""));
      for (std::string id; in >> id;) {
        auto type = desktop.x({"/usr/bin/xprop", "-id", id, "_NET_WM_WINDOW_TYPE"});
        if (type && type->find("_NET_WM_WINDOW_TYPE_DIALOG") != std::string::npos) return id;
      }
    }
    return std::nullopt;
  }

  // Closes the box; the start log and the page's answer tell what it said.
  void closeBox(pid_t pid, const std::string& keys = "Return") {
    auto b = box(pid, 30s);
    ASSERT_TRUE(b) << "no box";
    desktop.x({"/usr/bin/xdotool", "windowactivate", "--sync", *b, "key", keys});
  }

  // A page call that may wait for a box: asked on its own thread.
  std::future<json> callLater(const std::string& fn) {
    return std::async(std::launch::async,
                      [this, fn] { return server.call(fn, json::array(), 60s).value("value", json()); });
  }

  TempDir root{"talvorn-update-root"};
  // The service with the downloads; the fixture's own serves nothing here.
  DevService server{{"--root", root.path().string()}};
};

TEST_F(Update, YesToTheQuestionInstallsTheNewerBuildAndItStartsInItsPlace) {
  offer("2.6.43", helperPath("talvorn_next"));
  Process& app = startPlain({server.origin()});
  ASSERT_TRUE(program.waitLog("window ready, running", 30s));
  // The periodic check comes 20 s after start and asks.
  closeBox(app.pid(), "alt+y");
  ASSERT_TRUE(program.waitLog("restart", 60s));
  EXPECT_EQ(app.wait(10s), 0);
  EXPECT_TRUE(program.waitLog("start 2.6.43 args=--restart " + std::to_string(app.pid()), 20s));
  EXPECT_EQ(readAll(program.exe()), readAll(helperPath("talvorn_next")));
  // The new process removes the previous executable.
  for (auto end = Clock::now() + 15s; Clock::now() < end && fs::exists(program.exe().string() + ".old");)
    std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(program.exe().string() + ".old"));
  EXPECT_FALSE(fs::exists(program.exe().string() + ".new"));
}

TEST_F(Update, BadOffersLeaveTheRunningProgramAndTheWindowAnswers) {
  const std::string before = readAll(program.exe());
  Process& app = startPlain({server.origin()});
  ASSERT_FALSE(server.waitReport("ready", 30s).is_null());
  // The periodic check (20 s after start) finds nothing on offer yet. Once it has asked, the page's
  // checks below are the only ones: one coming between them would answer "busy" and ask its own question.
  const auto periodicAsked = [this] {
    for (const json& r : server.requests())
      if (r.value("path", "") == "/download/desktop.json") return true;
    return false;
  };
  for (auto end = Clock::now() + 60s; Clock::now() < end && !periodicAsked();)
    std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(periodicAsked()) << "no periodic check";

  struct Case {
    const char* name;
    std::function<void()> set;
    const char* logged;  // the start-log line the case leaves
    int times;           // how many such lines there are by then
  };
  const fs::path truncated = root.path() / "truncated";
  {
    std::string next = readAll(helperPath("talvorn_next"));
    std::ofstream(truncated, std::ios::binary) << next.substr(0, next.size() / 2);
  }
  const fs::path older = root.path() / "older";
  fs::copy_file(programPath(), older);
  const Case cases[] = {
      {"bad signature",
       [&] {
         offer("2.6.43", helperPath("talvorn_next"));
         std::ofstream(root.path() / "download" / "TALVORN.exe", std::ios::app) << "x";
       },
       "update refused: The update's signature is not valid; it was not installed", 1},
      {"not signed", [&] { offer("2.6.43", helperPath("talvorn_next"), false); },
       "update refused: The update isn't signed yet — try again in a few minutes", 1},
      {"truncated",
       [&] {
         offer("2.6.43", helperPath("talvorn_next"));
         fs::copy_file(truncated, root.path() / "download" / "TALVORN.exe",
                       fs::copy_options::overwrite_existing);
       },
       "update refused: The update's signature is not valid; it was not installed", 2},
      {"older build announced as newer", [&] { offer("2.6.43", older); },
       "update refused: The update is not newer than this version; it was not installed (2.6.42)", 1},
  };
  for (const Case& c : cases) {
    c.set();
    auto answer = callLater("tnCheckUpdate");
    ASSERT_TRUE(box(app.pid(), 30s)) << c.name;
    EXPECT_EQ(server.call("tnNet").value("value", json()), json("system"))
        << "the page waits, the window does not";
    closeBox(app.pid());
    EXPECT_EQ(answer.get(), json("error")) << c.name;
    EXPECT_TRUE(program.waitLog(c.logged, 5s, c.times)) << c.name;
  }
  EXPECT_EQ(readAll(program.exe()), before);
  EXPECT_FALSE(fs::exists(program.exe().string() + ".new"));
  EXPECT_TRUE(app.running());

  offer("2.6.42", programPath());
  EXPECT_EQ(server.call("tnCheckUpdate").value("value", json()), json("latest"));
}

}  // namespace
}  // namespace talvorn::e2e
