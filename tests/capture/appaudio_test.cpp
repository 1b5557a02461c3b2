/*
 * Tests pidForWindow's reading of a window reference and appAudio's start and stop against objects
 * the test drives. fakeWindows supplies the window list and the program's own process id,
 * fakeSource plays the system's capture with activations that complete either at once or when the
 * test calls complete, and audioServer holds the session that a successful answer's URL points at.
 * Each start answers through a callback, so the fixture's start blocks on a promise for at most
 * ten seconds and parses the answer as JSON. The fixture builds appAudio from its other members
 * and declares it last, so it is destroyed before anything it uses.
 */
#include "capture/audio/appaudio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace talvorn {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// find matches by id alone, so a hidden window is still found by id; ownProcess returns own, which
// SetUp gives to the "TALVORN" window so that a start on it answers "self".
class fakeWindows final : public AudioWindows {
 public:
  std::vector<audioWindow> list;  // topmost first
  std::uint64_t own = 4242;
  std::vector<audioWindow> windows() override { return list; }
  std::optional<audioWindow> find(std::uint64_t id) override {
    for (const auto& w : list)
      if (w.id == id) return w;
    return std::nullopt;
  }
  std::uint64_t ownProcess() override { return own; }
};

// "window:<id>:" looks the id up with find and ignores what follows the second colon; a number
// with no live window, a missing second colon or an id past 64 bits turns the whole reference into
// a title. A title must match exactly (case and spaces count), belong to a visible window with a
// nonzero pid, and the first in the list wins: "Player" gives 100, not 200.
TEST(PidForWindow, FindsByLiveIdElseByExactVisibleTitleTopmostFirst) {
  fakeWindows w;
  w.list = {
      {11, "Player", 100, true},      {12, "Player", 200, true},   {13, "Hidden", 300, false},
      {14, "window:99:x", 400, true}, {15, "No process", 0, true}, {16, "Unseen by id", 600, false},
  };
  struct {
    std::string reference;
    std::uint64_t pid;
    std::string title;
  } cases[] = {
      {"window:12:", 200, "Player"},
      {"window:12:anything after", 200, "Player"},
      {"window:16:", 600, "Unseen by id"},  // by id, visible or not
      {"window:99:x", 400, "window:99:x"},  // no such window: the whole reference is a title
      {"window:99:", 0, ""},
      {"window:12", 0, ""},                     // no colon: a title, and none has it
      {"window:18446744073709551616:", 0, ""},  // past 64 bits
      {"Player", 100, "Player"},
      {"player", 0, ""},
      {"Player ", 0, ""},
      {"Hidden", 0, ""},
      {"No process", 0, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    const windowMatch m = pidForWindow(w, c.reference);
    EXPECT_EQ(m.pid, c.pid) << c.reference;
    EXPECT_EQ(m.title, c.title) << c.reference;
  }
}

// A capture system driven by the test: activations complete when the test says so.
class fakeSource final : public AppAudioSource {
 public:
  struct opened {
    operation op;
    audioEvents events;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::map<operation, std::function<void(operation)>> pending;
  std::vector<operation> released;
  std::vector<opened> opens;
  int streamsAlive = 0;
  std::optional<std::string> refuse, openFails;
  bool completeAtOnce = true;
  operation next = 1;

  // A refusal fails before a number is taken, so operation numbers count only accepted
  // activations.
  result<operation> activate(std::uint32_t, std::function<void(operation)> completed) override {
    std::unique_lock lock(mu);
    if (refuse) return fail(*refuse);
    const operation op = next++;
    // With completeAtOnce the completion runs before activate returns, so appAudio must accept a
    // completion for an operation it has not been told yet; the lock is released first because the
    // completion may call open or release, which take the same non-recursive mutex.
    if (completeAtOnce) {
      // Before activate returns, as the system may do it.
      lock.unlock();
      completed(op);
      return op;
    }
    // Kept for complete, and cv wakes waitPending.
    pending[op] = std::move(completed);
    cv.notify_all();
    return op;
  }
  // The callback is copied, not moved, out of pending, so the same operation can complete twice
  // (operation 1 does in TakesOnlyTheCompletionOfItsOwnActivation); it runs outside the lock for
  // the same reason as in activate, and at throws for an operation never pending.
  void complete(operation op) {
    std::function<void(operation)> f;
    {
      std::lock_guard lock(mu);
      f = pending.at(op);
    }
    f(op);
  }
  // True once at least n activations are pending; false after five seconds.
  bool waitPending(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return pending.size() >= n; });
  }
  // Each stream decrements streamsAlive when destroyed, so the tests can see that a stopped
  // capture let go of its stream.
  class stream final : public audioStream {
   public:
    explicit stream(fakeSource& s) : s_(s) {}
    ~stream() override {
      std::lock_guard lock(s_.mu);
      --s_.streamsAlive;
    }

   private:
    fakeSource& s_;
  };
  // A failing open records nothing and creates no stream.
  result<std::unique_ptr<audioStream>> open(operation op, audioEvents events) override {
    std::lock_guard lock(mu);
    if (openFails) return fail(*openFails);
    opens.push_back({op, std::move(events)});
    ++streamsAlive;
    return std::unique_ptr<audioStream>(std::make_unique<stream>(*this));
  }
  void release(operation op) override {
    std::lock_guard lock(mu);
    released.push_back(op);
  }
};

class AppAudio : public ::testing::Test {
 protected:
  // Blocks until the answer of one start.
  json start(const std::string& reference) {
    std::promise<std::string> p;
    audio->start(reference, [&p](std::string a) { p.set_value(std::move(a)); });
    auto f = p.get_future();
    // A JSON object that no expected answer equals, so a missing answer fails the comparison with
    // readable text.
    if (f.wait_for(10s) != std::future_status::ready) return json{{"test", "no answer"}};
    return json::parse(f.get());
  }
  // lang and logged are read through lambdas, so a change of lang between starts reaches the next
  // answer; limit is passed to appAudio, and the timeout test shortens it to 300ms.
  std::unique_ptr<appAudio> make(std::chrono::milliseconds limit = 6s) {
    return std::make_unique<appAudio>(
        appAudio::ports{server, windows, source, [this] { return lang; },
                        [this](const std::string& line) { logged.push_back(line); }, limit});
  }
  void SetUp() override {
    windows.list = {{7, "Player", 100, true}, {8, "TALVORN", windows.own, true}};
    audio = make();
  }

  audioServer server;
  fakeWindows windows;
  fakeSource source;
  std::string lang = "en";
  std::vector<std::string> logged;
  std::unique_ptr<appAudio> audio;  // last: it goes before what it uses
};

// Error answers come in the language read at that moment: "" finds no window and is answered in
// Persian once lang is "fa".
TEST_F(AppAudio, AnswersEveryForm) {
  EXPECT_EQ(start("Nobody").dump(), R"({"err":"window not found"})");
  lang = "fa";
  EXPECT_EQ(start("").dump(), R"({"err":"پنجره پیدا نشد"})");
  EXPECT_EQ(start("TALVORN").dump(), R"({"err":"self"})");
  source.refuse = "activate 0x80070005 (Windows 10 2004 or newer needed)";
  EXPECT_EQ(start("Player").dump(), R"x({"err":"activate 0x80070005 (Windows 10 2004 or newer needed)"})x");
  source.refuse.reset();
  source.openFails = "init 0x88890008";
  EXPECT_EQ(start("Player").dump(), R"({"err":"init 0x88890008"})");
  source.openFails.reset();

  const json started = start("window:7:");
  // ordered_json keeps the keys in the order appAudio wrote them, so this checks pid, title, url
  // in that order.
  ASSERT_EQ(started.size(), 3u) << started;
  auto key = started.begin();
  EXPECT_EQ(key.key(), "pid");
  EXPECT_EQ((++key).key(), "title");
  EXPECT_EQ((++key).key(), "url");
  EXPECT_EQ(started["pid"], 100);
  EXPECT_EQ(started["title"], "Player");
  const std::string prefix = "http://127.0.0.1:" + std::to_string(server.port()) + "/pa?k=";
  const std::string url = started["url"];
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  ASSERT_NE(server.current(), nullptr);
  // The URL ends with exactly the token of the session the server now holds.
  EXPECT_EQ(url.substr(prefix.size()), server.current()->token);
}

TEST_F(AppAudio, QueuesPacketsAndEndsTheStreamOnStopOrOnAFailureAfterTheStart) {
  ASSERT_TRUE(start("Player").contains("url"));
  auto session = server.current();
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(source.opens.size(), 1u);
  // The events captured by open are how the test plays the system delivering a packet.
  source.opens[0].events.packet(std::string(8, '\1'));
  EXPECT_EQ(session->next([] { return false; }), std::string(8, '\1'));
  // The sound system goes away: a reader waiting on the stream ends instead of waiting for good.
  std::thread gone([&] {
    std::this_thread::sleep_for(50ms);
    source.opens[0].events.ended("connection lost");
  });
  const auto patience = std::chrono::steady_clock::now() + 5s;
  // The predicate ends the wait after five seconds, so a reader that is never woken fails the test
  // instead of hanging it; nullopt is what next gives for an ended stream.
  EXPECT_EQ(session->next([&] { return std::chrono::steady_clock::now() > patience; }), std::nullopt);
  EXPECT_TRUE(session->stopped());
  gone.join();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "app audio ended: connection lost");

  // A new start ends the running capture first, also when the new one fails.
  ASSERT_TRUE(start("Player").contains("url"));
  session = server.current();
  // One stream, not two: the stream of the capture that ended on "connection lost" was already
  // destroyed.
  EXPECT_EQ(source.streamsAlive, 1);
  source.refuse = "refused";
  EXPECT_TRUE(start("Player").contains("err"));
  // The refused start still stopped the session that was running and left the server with none.
  EXPECT_TRUE(session->stopped());
  EXPECT_EQ(server.current(), nullptr);
  EXPECT_EQ(source.streamsAlive, 0);

  source.refuse.reset();
  ASSERT_TRUE(start("Player").contains("url"));
  session = server.current();
  audio->stop();
  EXPECT_TRUE(session->stopped());
  EXPECT_EQ(server.current(), nullptr);
  audio->stop();  // twice, or with nothing running: nothing happens
  audio.reset();
  EXPECT_EQ(source.streamsAlive, 0);
}

// No activation completes by itself here, so the first start times out after 300ms and releases
// its operation, number 1.
TEST_F(AppAudio, TakesOnlyTheCompletionOfItsOwnActivation) {
  audio = make(300ms);
  source.completeAtOnce = false;
  EXPECT_EQ(start("Player").dump(), R"({"err":"timeout"})");
  ASSERT_EQ(source.released, std::vector<AppAudioSource::operation>{1});

  // The first one's completion comes late, while the second waits: the second waits on to its own end.
  std::promise<std::string> answered;
  audio->start("Player", [&](std::string a) { answered.set_value(std::move(a)); });
  ASSERT_TRUE(source.waitPending(2));
  // Operation 1 completes while the second start waits on operation 2; the second must ignore it
  // and time out, and no stream is opened.
  source.complete(1);
  auto answer = answered.get_future();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get(), R"({"err":"timeout"})");
  EXPECT_TRUE(source.opens.empty());

  std::promise<std::string> third;
  audio->start("Player", [&](std::string a) { third.set_value(std::move(a)); });
  ASSERT_TRUE(source.waitPending(3));
  // The third start's own completion, operation 3, is the one opened.
  source.complete(3);
  answer = third.get_future();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(json::parse(answer.get()).contains("url"));
  ASSERT_EQ(source.opens.size(), 1u);
  EXPECT_EQ(source.opens[0].op, 3u);

  // Late completions that come while nobody waits do not pass for the next one either.
  source.complete(1);
  source.complete(2);
  EXPECT_EQ(start("Player").dump(), R"({"err":"timeout"})");
  EXPECT_EQ(source.opens.size(), 1u);
}

TEST_F(AppAudio, AStopWhileTheCaptureStartsEndsIt) {
  source.completeAtOnce = false;
  std::promise<std::string> answered;
  audio->start("Player", [&](std::string a) { answered.set_value(std::move(a)); });
  ASSERT_TRUE(source.waitPending(1));
  // The stop comes while operation 1 is pending and nobody ever completes it, yet the start
  // answers.
  audio->stop();
  auto answer = answered.get_future();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  // The session is given all the same; its stream is already over.
  const json started = json::parse(answer.get());
  EXPECT_EQ(started.value("pid", 0), 100) << started;
  EXPECT_EQ(started.value("url", "").rfind("http://127.0.0.1:" + std::to_string(server.port()) + "/pa?k=", 0),
            0u)
      << started;
  audio.reset();  // the stop's own work on the worker has run by now
  EXPECT_EQ(server.current(), nullptr);
  EXPECT_TRUE(source.opens.empty());
  // The pending activation was released, and no stream was ever opened for it.
  EXPECT_EQ(source.released, std::vector<AppAudioSource::operation>{1});
}

}  // namespace
}  // namespace talvorn
