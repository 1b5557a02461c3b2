// Screen and window capture as the page uses it: the list of sources with their pictures, a capture
// started on a screen and on another program's window, streamed to the page as H.264 and stopped.
#include <httplib.h>

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "harness.h"

namespace talvorn::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The Linux program's encoders (capture_linux.cpp): which one answers depends on the machine's graphics.
const std::set<std::string> knownEncoders{"h264_nvenc", "h264_vaapi", "h264_qsv", "libx264"};

class Capture : public AppTest {
 protected:
  // Another program's window filled with `colour`; its X id.
  std::string openWindow(const std::string& title, const std::string& colour) {
    runs.push_back(std::make_unique<Process>(spawnOptions({helperPath("titledwindow"), title, colour},
                                                          program.dir() / "window.txt", 1, desktop.env())));
    auto id = runs.back()->readLine(10s);
    EXPECT_TRUE(id);
    EXPECT_TRUE(desktop.window(runs.back()->pid(), 10s, title));
    return id.value_or("");
  }
  Process* app = nullptr;
  json answerOf(const std::string& fn, const json& args = json::array()) {
    json r = service.call(fn, args, 60s);
    EXPECT_EQ(r.value("ok", false), true) << r;
    return json::parse(r.value("value", std::string("{}")), nullptr, false);
  }
  // The mean colour of a JPEG data URL's picture as "r,g,b".
  std::string meanColour(const std::string& dataURL) {
    const std::string prefix = "data:image/jpeg;base64,";
    if (dataURL.rfind(prefix, 0) != 0) return "not a JPEG data URL";
    const fs::path b64 = program.dir() / "thumb.b64";
    std::ofstream(b64) << dataURL.substr(prefix.size());
    return desktop
        .x({"/bin/sh", "-c",
            "base64 -d '" + b64.string() +
                "' | convert jpeg:- -resize 1x1 -format "
                "'%[fx:int(255*r+.5)],%[fx:int(255*g+.5)],%[fx:int(255*b+.5)]' "
                "info:"})
        .value_or("");
  }
  struct reading {
    int status = 0;
    std::size_t bytes = 0;
    Clock::time_point ended;
  };
  // Reads the stream at `url` into a file until `bytes` arrived, `limit` passed or it ends; `head` gets
  // the status as soon as it arrives.
  static reading readStream(const std::string& url, const fs::path& file, std::size_t bytes,
                            const std::string& host = "", milliseconds limit = 20s,
                            const std::function<void(int)>& head = {}) {
    const auto until = Clock::now() + limit;
    const auto at = url.find("/gc");
    httplib::Client cli(url.substr(0, at));
    cli.set_read_timeout(20, 0);
    std::ofstream out(file, std::ios::binary);
    reading r;
    httplib::Headers headers;
    if (!host.empty()) headers.emplace("Host", host);
    cli.Get(
        url.substr(at), headers,
        [&](const httplib::Response& response) {
          r.status = response.status;
          if (head) head(r.status);
          return true;
        },
        [&](const char* data, std::size_t n) {
          out.write(data, static_cast<std::streamsize>(n));
          r.bytes += n;
          return r.bytes < bytes && Clock::now() < until;
        });
    r.ended = Clock::now();
    return r;
  }
  // codec,width,height of the H.264 in `file`.
  std::string probe(const fs::path& file) {
    return desktop
        .x({"/usr/bin/ffprobe", "-v", "quiet", "-f", "h264", "-select_streams", "v:0", "-show_entries",
            "stream=codec_name,width,height", "-of", "csv=p=0", file.string()})
        .value_or("");
  }
  std::vector<pid_t> encoders() {
    std::vector<pid_t> out;
    for (pid_t kid : childrenOf(app->pid()))
      if (readFile("/proc/" + std::to_string(kid) + "/comm").rfind("ffmpeg", 0) == 0) out.push_back(kid);
    return out;
  }
};

TEST_F(Capture, ListsOtherProgramsWindowsAndTheScreenWithTheirPictures) {
  const std::string id = openWindow("Capture me", "d02020");
  startApp();
  ASSERT_FALSE(service.waitReport("ready", 30s).is_null());
  // Without a compositor the X server keeps no content of a covered window: the user sees what is
  // offered, so the window comes to the top first.
  desktop.x({"/usr/bin/xdotool", "windowraise", id});
  const json list = answerOf("tnCapList");
  ASSERT_TRUE(list["windows"].is_array()) << list;
  json found;
  for (const auto& w : list["windows"]) {
    EXPECT_NE(w.value("title", ""), "TALVORN") << "the program's own window is not offered";
    if (w.value("title", "") == "Capture me") found = w;
  }
  ASSERT_FALSE(found.is_null()) << list.dump().substr(0, 2000);
  EXPECT_EQ(found["id"], id);
  EXPECT_EQ(found["exe"], "titledwindow");
  EXPECT_EQ(found["min"], false);
  // The picture is the window's real content, scaled into 320 × 180 (a JPEG keeps colours near).
  const std::string colour = meanColour(found.value("thumb", ""));
  int r = 0, g = 0, b = 0;
  ASSERT_EQ(std::sscanf(colour.c_str(), "%d,%d,%d", &r, &g, &b), 3) << colour;
  EXPECT_NEAR(r, 0xd0, 12);
  EXPECT_NEAR(g, 0x20, 12);
  EXPECT_NEAR(b, 0x20, 12);

  ASSERT_EQ(list["screens"].size(), 1u) << list["screens"];
  EXPECT_EQ(list["screens"][0]["idx"], 0);
  EXPECT_EQ(list["screens"][0]["w"], 1600);
  EXPECT_EQ(list["screens"][0]["h"], 1000);
  EXPECT_EQ(meanColour(list["screens"][0].value("thumb", "")).find("not"), std::string::npos);
}

TEST_F(Capture, StreamsAScreenAndAWindowToThePageAndStops) {
  const std::string id = openWindow("Game window", "2040c0");
  app = &startApp();
  ASSERT_FALSE(service.waitReport("ready", 30s).is_null());

  const json screen = answerOf("tnCapStart", {R"({"screen":0,"w":640,"h":400,"fps":15})"});
  ASSERT_TRUE(knownEncoders.count(screen.value("enc", ""))) << screen;
  const std::string url = screen.value("url", "");
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;

  // Before anyone reads (so that the one reader at a time is not what refuses them), a foreign Host and
  // a wrong token are refused.
  const std::string port = url.substr(17, url.find('/', 17) - 17);
  EXPECT_EQ(readStream(url, program.dir() / "foreign.h264", 1, "localhost:" + port).status, 403);
  EXPECT_EQ(readStream(url.substr(0, url.size() - 1) + (url.back() == '0' ? "1" : "0"),
                       program.dir() / "token.h264", 1)
                .status,
            403);

  // The page reads the stream: access unit delimiters from the first bytes.
  const json page =
      service.eval("fetch(" + json(url).dump() +
                       ").then(async r => { const rd = r.body.getReader(); const c = await rd.read();"
                       " await rd.cancel(); return [r.status, Array.from(c.value.slice(0, 5))]; })",
                   30s);
  EXPECT_EQ(page.value("value", json()), json::parse("[200,[0,0,0,1,9]]")) << page;

  // Another reader, once the page let go: decodable H.264 at the size asked for. A second reader while
  // it reads is refused.
  const fs::path first = program.dir() / "screen.h264";
  reading got;
  std::promise<int> admitted;  // the status of the reader's last try, as soon as it is known
  std::thread reader([&] {
    bool told = false;
    const auto tell = [&](int status) {
      if (status != 403) admitted.set_value(status);
      told = status != 403;
    };
    for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(100ms))
      if ((got = readStream(url, first, 1 << 20, "", 3s, tell)).status != 403) break;
    if (!told) admitted.set_value(got.status);
  });
  if (admitted.get_future().get() == 200) {
    EXPECT_EQ(readStream(url, program.dir() / "second.h264", 1).status, 403) << "a second reader";
  }
  reader.join();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(probe(first), "h264,640,400\n");

  // A capture of the window ends the screen's; stopping ends its stream and its encoder.
  const json window = answerOf("tnCapStart", {json({{"window", id}, {"fps", 30}}).dump()});
  EXPECT_EQ(window.value("enc", ""), screen.value("enc", "")) << window;
  EXPECT_EQ(encoders().size(), 1u);
  const fs::path second = program.dir() / "window.h264";
  reading live;
  std::thread stream([&] { live = readStream(window.value("url", ""), second, ~std::size_t{0}); });
  std::this_thread::sleep_for(2500ms);  // past the second key frame
  EXPECT_TRUE(service.call("tnCapStop").value("ok", false));
  const auto stopped = Clock::now();
  stream.join();
  // A stream the stop leaves open runs until the reader's own 20 s.
  EXPECT_LT(live.ended - stopped, 5s) << "the stream ends with the capture";
  EXPECT_EQ(probe(second), "h264,400,300\n");
  for (auto end = Clock::now() + 5s; !encoders().empty() && Clock::now() < end;)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(encoders().empty()) << "no encoder is left behind";
}

}  // namespace
}  // namespace talvorn::e2e
