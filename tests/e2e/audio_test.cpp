// One program's sound and the file picker through the page: the real program on a private desktop
// with a private PulseAudio server.
#include <fstream>
#include <iostream>
#include <thread>

#include "harness.h"

namespace talvorn::e2e {
namespace {

// A PulseAudio server with one null sink, at a socket in a folder of the test's own.
class SoundServer {
 public:
  SoundServer() {
    std::ofstream(dir_.path() / "server.pa")
        << "load-module module-native-protocol-unix auth-anonymous=1 socket="
        << (dir_.path() / "native").string() << "\n"
        << "load-module module-null-sink sink_name=null rate=48000\n"
        << "set-default-sink null\n";
    const std::string home = dir_.path().string();
    server_ = std::make_unique<Process>(
        spawnOptions({"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                      "--use-pid-file=no", "--disable-shm=yes", "-F", home + "/server.pa"},
                     dir_.path() / "pulseaudio.txt", -1,
                     {"HOME=" + home, "XDG_RUNTIME_DIR=" + home, "XDG_CONFIG_HOME=" + home}));
    for (int i = 0; i < 200 && !fs::exists(dir_.path() / "native"); ++i) std::this_thread::sleep_for(50ms);
  }
  bool up() const { return fs::exists(dir_.path() / "native"); }
  std::string env() const { return "PULSE_SERVER=unix:" + (dir_.path() / "native").string(); }

 private:
  TempDir dir_{"talvorn-pulse"};
  std::unique_ptr<Process> server_;
};

class AudioAndPicker : public AppTest {
 protected:
  std::vector<std::string> env(std::vector<std::string> more = {}) {
    more.push_back(sound.env());
    for (auto& e : desktop.env()) more.push_back(e);
    return more;
  }
  // The answer text of a bound function that answers with JSON text, parsed.
  json answerOf(const std::string& fn, const json& args, milliseconds limit = 15s) {
    json r = service.call(fn, args, limit);
    if (!r.value("ok", false) || !r["value"].is_string()) return r;
    return json::parse(r["value"].get<std::string>());
  }

  SoundServer sound;
};

// The page's side of an audio fetch: counts the bytes, keeps the last second, and notes when the
// stream ended.
constexpr const char* fetchScript = R"(
window.__pa = {bytes: 0, tail: [], done: false, endedAt: 0};
fetch(%URL%).then(function (r) {
  var reader = r.body.getReader();
  (function pump() {
    reader.read().then(function (c) {
      if (c.done) { __pa.done = true; __pa.endedAt = performance.now(); return; }
      __pa.bytes += c.value.length;
      __pa.tail.push(c.value);
      var kept = 0;
      for (var i = __pa.tail.length - 1; i >= 0; --i) kept += __pa.tail[i].length;
      while (kept - __pa.tail[0].length >= 192000) kept -= __pa.tail.shift().length;
      pump();
    });
  })();
});
true)";

// The power of `hz` in the left channel of the last second the page kept (Goertzel).
std::string powerScript(int hz) {
  return R"((function () {
  var all = new Uint8Array(__pa.tail.reduce(function (n, c) { return n + c.length; }, 0)), at = 0;
  __pa.tail.forEach(function (c) { all.set(c, at); at += c.length; });
  var v = new DataView(all.buffer), start = all.length - 192000, k = 2 * Math.cos(2 * Math.PI * )" +
         std::to_string(hz) + R"( / 48000), s1 = 0, s2 = 0;
  for (var i = start; i + 4 <= all.length; i += 4) { var s = v.getInt16(i, true) + k * s1 - s2; s2 = s1; s1 = s; }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
})())";
}

TEST_F(AudioAndPicker, ThePageHearsOnlyTheWindowsProgramUntilItStops) {
  ASSERT_TRUE(sound.up());
  // The window's process starts the player as its child; another program plays beside it.
  Process player(spawnOptions({"/bin/sh", "-c", "\"$0\" 440 & exec \"$1\" 'Tone Player'", helperPath("tone"),
                               helperPath("titledwindow")},
                              program.dir() / "player.txt", -1, env()));
  Process other(spawnOptions({helperPath("tone"), "1000"}, program.dir() / "other.txt", -1, env()));
  auto w = desktop.window(player.pid(), 10s, "Tone Player");
  ASSERT_TRUE(w);
  Process& app = startApp({}, {sound.env()});
  ASSERT_FALSE(service.waitReport("ready", 30s).is_null());

  EXPECT_EQ(answerOf("tnProcAudioStart", {"No Such Window"}), json({{"err", "window not found"}}));
  auto own = desktop.window(app.pid(), 10s);
  ASSERT_TRUE(own);
  EXPECT_EQ(answerOf("tnProcAudioStart", {"window:" + std::to_string(std::stoul(*own, nullptr, 0)) + ":"}),
            json({{"err", "self"}}));

  const json started = answerOf("tnProcAudioStart", {"Tone Player"});
  ASSERT_TRUE(started.contains("url")) << started;
  EXPECT_EQ(started["pid"], player.pid());
  EXPECT_EQ(started["title"], "Tone Player");
  std::string script = fetchScript;
  script.replace(script.find("%URL%"), 5, json(started["url"]).dump());
  ASSERT_EQ(service.eval(script).value("value", json()), true);
  // The rate over two seconds once the stream runs: the page's own clock and count at both ends.
  std::this_thread::sleep_for(1s);
  const json a = service.eval("[__pa.bytes, performance.now()]")["value"];
  std::this_thread::sleep_for(2s);
  const json b = service.eval("[__pa.bytes, performance.now()]")["value"];
  ASSERT_TRUE(a.is_array() && b.is_array()) << a << b;
  const double rate =
      (b[0].get<double>() - a[0].get<double>()) / (b[1].get<double>() - a[1].get<double>()) * 1000;
  // A lost channel or every other packet halves the rate, a packet sent twice or a wider sample doubles
  // it; a loaded machine's uneven delivery moves it far less (the rate is measured by bench_appaudio).
  EXPECT_GT(rate, 192000 * 0.6) << "bytes per second at the page";
  EXPECT_LT(rate, 192000 * 1.5) << "bytes per second at the page";
  const double tone = service.eval(powerScript(440))["value"].get<double>();
  const double beside = service.eval(powerScript(1000))["value"].get<double>();
  EXPECT_GT(tone, 800.0 * 24000 * 800.0 * 24000) << "the window's program is heard";
  EXPECT_LT(beside, tone / 1000) << "the other program is not";

  // The stop ends the page's fetch at once.
  const json stopped = service.eval(
      "var t = performance.now(); tnProcAudioStop().then(function () {"
      " return new Promise(function (ok) { (function wait() {"
      " if (__pa.done) ok(__pa.endedAt - t); else setTimeout(wait, 5); })(); }); })");
  ASSERT_TRUE(stopped.value("ok", false)) << stopped;
  // A fetch the stop leaves open would end only with the eval's own 10 s.
  EXPECT_LT(stopped["value"].get<double>(), 2000) << "ms from the stop to the end of the fetch";
  std::cout << "stop -> end of the page's fetch: " << stopped["value"].get<double>() << " ms\n";
}

TEST_F(AudioAndPicker, ThePickedFileIsFetchedOnceAndACancelRegistersNothing) {
  std::ofstream(program.dir() / "Song.MP3") << "ID3 not really a song";
  startApp();
  ASSERT_FALSE(service.waitReport("ready", 30s).is_null());
  const auto dialog = [this] {
    for (int i = 0; i < 100; ++i) {
      if (auto d = desktop.x({"/usr/bin/xdotool", "search", "--name", "^Choose a file$"}); d && !d->empty())
        return std::optional<std::string>(d->substr(0, d->find('\n')));
      std::this_thread::sleep_for(100ms);
    }
    return std::optional<std::string>();
  };

  ASSERT_EQ(service.call("tnPickFileAsync", {"audio", "r\"1"}).value("ok", false), true);
  auto d = dialog();
  ASSERT_TRUE(d) << "no dialog";
  const std::string path = (program.dir() / "Song.MP3").string();
  ASSERT_TRUE(desktop.x({"/usr/bin/xdotool", "windowactivate", "--sync", *d, "key", "ctrl+l"}));
  ASSERT_TRUE(desktop.x({"/usr/bin/xdotool", "type", "--delay", "5", path}));
  // The location entry may first take a Return for its completion; the Open button's mnemonic then.
  json picked;
  for (const char* key : {"Return", "alt+o", "Return"}) {
    std::this_thread::sleep_for(300ms);
    desktop.x({"/usr/bin/xdotool", "key", "--clearmodifiers", key});
    // Presence callbacks come too, from the page's load on.
    for (std::size_t from = 0; !(picked = service.waitReport("callback", 5s, from)).is_null();
         from = picked["seq"].get<std::size_t>() + 1)
      if (picked["name"] == "__tnPicked") break;
    if (!picked.is_null()) break;
  }
  ASSERT_FALSE(picked.is_null());
  ASSERT_EQ(picked["name"], "__tnPicked");
  EXPECT_EQ(picked["args"][0], "r\"1");
  const json answer = json::parse(picked["args"][1].get<std::string>());
  EXPECT_EQ(answer["name"], "Song.MP3");
  EXPECT_EQ(answer["size"], 21);
  const std::string fetch =
      "fetch(" + json(answer["url"]).dump() +
      ").then(function (r) { return r.text().then(function (t) { return [r.status, t]; }); })";
  EXPECT_EQ(service.eval(fetch)["value"], json({200, "ID3 not really a song"}));
  EXPECT_EQ(service.eval(fetch)["value"], json({403, "no\n"}));

  json cancelled;
  std::thread asking([&] { cancelled = service.call("tnPickFile", {"other"}, 30s); });
  d = dialog();
  if (d) desktop.x({"/usr/bin/xdotool", "windowactivate", "--sync", *d, "key", "Escape"});
  asking.join();
  ASSERT_TRUE(d) << "no dialog";
  EXPECT_EQ(cancelled.value("value", json()), "{\"cancel\":true}") << cancelled;
}

}  // namespace
}  // namespace talvorn::e2e
