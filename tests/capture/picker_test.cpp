/*
 * Tests filePick by giving it a fake dialog that holds its callback, so each test decides when and
 * how the dialog answers. The fixture builds a filePick over a real captureServer, the fake, a
 * language getter and a log sink. ask turns the answer callback into a future, and got waits up to
 * five seconds for it and parses it as JSON. The tests cover dialog titles and filters, a chosen
 * file registered on the server under a one-use token, cancel and failure answers, and the script
 * built for the page callback.
 */
#include "capture/picker/picker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/fspath.h"

namespace talvorn {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// A dialog that stays open until the test answers it.
class fakePicker final : public FilePicker {
 public:
  std::vector<pickRequest> shown;
  // The pending callback of the open dialog; setting it to nullptr destroys it uncalled, which is
  // how a test drops the dialog unanswered.
  std::function<void(std::optional<std::string>)> open;
  bool throws = false;
  void choose(const pickRequest& r, std::function<void(std::optional<std::string>)> chosen) override {
    // Throwing before storing the callback leaves open empty; the test expects filePick to answer
    // with an error and log the message.
    if (throws) throw std::runtime_error("dialog class missing");
    shown.push_back(r);
    open = std::move(chosen);
  }
  // std::exchange empties open before the call, so answering twice without a new choose throws
  // std::bad_function_call.
  void answer(std::optional<std::string> path) { std::exchange(open, nullptr)(std::move(path)); }
};

class FilePick : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("talvorn-pick-" + *newToken());
    fs::create_directories(dir);
  }
  void TearDown() override {
    // Reset explicitly so pick is destroyed before remove_all runs, not later at fixture
    // destruction.
    pick.reset();
    fs::remove_all(dir);
  }
  // Opens the dialog; the answer's future.
  std::future<std::string> ask(const std::string& kind) {
    // Shared because the callback copy must keep the promise alive after ask returns; a second
    // call would make set_value throw std::future_error.
    auto p = std::make_shared<std::promise<std::string>>();
    pick->pick(kind, [p](std::string a) { p->set_value(std::move(a)); });
    return p->get_future();
  }
  static json got(std::future<std::string>& f) {
    // On timeout it returns {"test":"no answer"}, so the checks fail instead of the test blocking.
    if (f.wait_for(5s) != std::future_status::ready) return json{{"test", "no answer"}};
    return json::parse(f.get());
  }

  fs::path dir;
  captureServer server;
  fakePicker picker;
  std::string lang = "en";
  std::vector<std::string> logged;
  // The lambdas read lang and append to logged through this, so they see the fixture's values at
  // call time.
  std::unique_ptr<filePick> pick = std::make_unique<filePick>(filePick::ports{
      server, picker, [this] { return lang; }, [this](const std::string& l) { logged.push_back(l); }});
};

TEST_F(FilePick, OffersTheKindsFiltersAndTitleInTheLanguage) {
  const pickRequest audio = pickDialogFor("audio", "en");
  EXPECT_EQ(audio.title, "Choose a file");
  ASSERT_EQ(audio.filters.size(), 2u);
  EXPECT_EQ(audio.filters[0].name, "Audio files");
  EXPECT_EQ(audio.filters[0].patterns, (std::vector<std::string>{"*.mp3", "*.ogg", "*.oga", "*.opus", "*.wav",
                                                                 "*.m4a", "*.aac", "*.flac", "*.webm"}));
  EXPECT_EQ(audio.filters[1].name, "All files");
  EXPECT_EQ(audio.filters[1].patterns, std::vector<std::string>{"*.*"});
  // Only the exact lowercase "audio" gets the audio filter; the title follows the language
  // argument.
  for (const std::string kind : {"", "Audio", "video"}) {
    const pickRequest other = pickDialogFor(kind, "fa");
    EXPECT_EQ(other.title, "انتخاب فایل");
    ASSERT_EQ(other.filters.size(), 1u) << kind;
    EXPECT_EQ(other.filters[0].name, "All files");
  }
}

TEST_F(FilePick, AnswersWhenTheDialogClosesWithoutHoldingTheCaller) {
  // A zero-byte file, so the answer's size is 0.
  std::ofstream(dir / "empty.ogg").close();
  auto answer = ask("audio");
  // The dialog is open and the caller has its hands free: no answer yet.
  ASSERT_TRUE(picker.open);
  EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);
  picker.answer(u8str(dir / "empty.ogg"));
  const json a = got(answer);
  ASSERT_EQ(a.size(), 3u) << a;
  // ordered_json keeps insertion order, so this checks that name comes first.
  EXPECT_EQ(a.begin().key(), "name");
  EXPECT_EQ(a["name"], "empty.ogg");
  EXPECT_EQ(a["size"], 0);
  const std::string prefix = "http://127.0.0.1:" + std::to_string(server.port()) + "/pf?k=";
  const std::string url = a["url"];
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  const std::string token = url.substr(prefix.size());
  const auto taken = server.takePicked(token);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->path, u8str(fs::canonical(dir / "empty.ogg")));
  // Taking a token consumes it, so a second take finds nothing.
  EXPECT_FALSE(server.takePicked(token));

  auto again = ask("audio");
  picker.answer(u8str(dir / "empty.ogg"));
  EXPECT_NE(got(again)["url"], url);  // the same file twice: two addresses
}

TEST_F(FilePick, CancelAndFailuresAnswerWithoutRegistering) {
  auto cancelled = ask("");
  picker.answer(std::nullopt);
  EXPECT_EQ(got(cancelled).dump(), R"({"cancel":true})");

  auto vanished = ask("");
  picker.answer(u8str(dir / "gone.mp3"));
  EXPECT_TRUE(got(vanished).contains("err"));

  // A dialog that never answers, cut short when the program ends, still answers once.
  auto dropped = ask("");
  picker.open = nullptr;
  EXPECT_EQ(got(dropped).dump(), R"({"err":"picker failed"})");

  picker.throws = true;
  auto broken = ask("");
  EXPECT_EQ(got(broken).dump(), R"({"err":"picker failed"})");
  // Only the thrown dialog writes to the log, so four failures leave one entry.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "pickFile panic: dialog class missing");
}

TEST_F(FilePick, GivesTheAsynchronousAnswerToThePageCallback) {
  std::promise<std::string> script;
  // The id holds a quote and a backslash to check that both are escaped in the script.
  pick->pickAsync("audio", "r\"7\\", [&script](std::string s) { script.set_value(std::move(s)); });
  picker.answer(std::nullopt);
  auto s = script.get_future();
  ASSERT_EQ(s.wait_for(5s), std::future_status::ready);
  // The answer JSON is passed as an escaped string after the id, guarded by a check that the page
  // function exists.
  EXPECT_EQ(s.get(), R"(window.__tnPicked&&window.__tnPicked("r\"7\\","{\"cancel\":true}"))");
}

}  // namespace
}  // namespace talvorn
