// Links of the program's scheme and the page's settings screen, as the user meets them: a link opened
// while the program runs, the scheme's registration, and a server chosen on the page.
#include <fstream>
#include <thread>

#include "harness.h"

namespace talvorn::e2e {
namespace {

using Clock = std::chrono::steady_clock;

std::string fileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class LinksAndSettings : public AppTest {};

// The running program takes a link that a second start brings: the page hears of it in order and
// can take it once; the first start's own link waits for the page. The scheme points at this program.
TEST_F(LinksAndSettings, LinksReachTheRunningProgramsPage) {
  Process& first = startApp({"TALVORN://first"});
  ASSERT_FALSE(service.waitReport("ready", 30s).is_null());
  EXPECT_EQ(service.call("tnTakeLink").value("value", json()), "TALVORN://first");
  json hook =
      service.eval("window.__links = []; window.__tnDeepLink = function (l) { __links.push(l); }; true");
  ASSERT_EQ(hook.value("value", json()), true) << hook;

  const std::string one = "talvorn://invite/Ab1?name=\"x\"", two = "talvorn://invite/second";
  for (const auto& link : {one, two}) {
    Process& second = startApp({link});
    EXPECT_EQ(second.wait(10s), 0);
  }
  json links;
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::sleep_for(100ms))
    if ((links = service.eval("window.__links").value("value", json())).size() >= 2) break;
  EXPECT_EQ(links, json({one, two}));
  EXPECT_EQ(service.call("tnTakeLink").value("value", json()), two);
  EXPECT_EQ(service.call("tnTakeLink").value("value", json()), "");
  EXPECT_TRUE(first.running());

  const fs::path entry = program.home() / "data" / "applications" / "talvorn.desktop";
  EXPECT_NE(fileText(entry).find("\nExec=\"" + program.exe().string() + "\" %u\n"), std::string::npos)
      << fileText(entry);
  EXPECT_NE(fileText(entry).find("\nMimeType=x-scheme-handler/talvorn;\n"), std::string::npos);
  EXPECT_NE(
      fileText(program.home() / "config" / "mimeapps.list").find("x-scheme-handler/talvorn=talvorn.desktop"),
      std::string::npos)
      << "the default handler";
}

// A server chosen on the page is checked, loaded at once and kept for the next starts.
TEST_F(LinksAndSettings, ThePageChangesTheServerWithoutARestart) {
  DevService other;
  startApp();
  ASSERT_FALSE(service.waitReport("ready", 30s).is_null());
  ASSERT_EQ(service.call("tnSetConfig", {json({{"server", " " + other.origin() + "/ "}}).dump()})
                .value("ok", false),
            true);
  ASSERT_FALSE(other.waitReport("ready", 30s).is_null()) << "the new server's page loaded";
  EXPECT_EQ(fileText(program.dir() / "server.txt"), other.origin() + "\n");
  json config = json::parse(other.call("tnGetConfig").value("value", std::string("{}")), nullptr, false);
  EXPECT_EQ(config.value("server", ""), other.origin());
  EXPECT_EQ(config.value("version", ""), "2.6.42");
  EXPECT_EQ(count(program.log(), "restart"), 0);
}

}  // namespace
}  // namespace talvorn::e2e
