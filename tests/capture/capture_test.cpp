// Capture's portable logic against fakes: the request and the tool's command lines, the list of
// sources, the encoder attempts and the capture tool's download.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/fspath.h"
#include "base/settings.h"
#include "base/text.h"
#include "capture/screen/encode.h"
#include "capture/screen/sources.h"
#include "capture/screen/tool.h"
#include "update/updater.h"

#include "../unit/testkey.h"

namespace talvorn {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;
using args = std::vector<std::string>;

// A folder of this test alone: the tests run in parallel processes, where addresses repeat.
fs::path privateDir(const std::string& prefix) {
  // Without a token the folder falls back to the suffix "none".
  auto token = newToken();
  return fs::temp_directory_path() / (prefix + (token ? *token : std::string("none")));
}

// A tool's signature file as the server makes it: over the SHA-256 digest of the decompressed tool,
// as 64 lower-case hex digits, by the tests' key unless another private key is given.
std::string toolSignature(std::string_view tool,
                          const std::string& seed = *base64Decode(testkey::privateBase64)) {
  // With SHA-256, n comes back as 32, so the hex text is 64 digits, high nibble first: a byte 0xA5
  // gives "a5".
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(tool.data(), tool.size(), d, &n, EVP_sha256(), nullptr), 1);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    hex += digits[d[i] >> 4];
    hex += digits[d[i] & 15];
  }
  // The hex text itself is signed, not the raw digest; base64 and a final newline give the form of
  // a .sig file.
  return testkey::base64(testkey::sign(hex, seed)) + "\n";
}

// The program's check with the tests' key, counting its calls.
signatureCheck testKeyCheck(std::atomic<int>* calls = nullptr) {
  // The counter lets a test prove how many times a signature was checked.
  return [calls](std::string_view signature, std::string_view digest) {
    if (calls) ++*calls;
    return signatureValid(ed25519KeyFrom(testkey::publicBase64), signature, digest);
  };
}

args joinedArgs(std::initializer_list<args> parts) {
  args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A missing or null field takes its default (screen 0, w and h 0, fps 30) and unknown fields are
// ignored; fps of zero or less falls back to 30 and is capped at 240, w is capped at 16384, a
// negative h becomes 0, and screen is kept even when negative, saturating at the int minimum.
TEST(CaptureRequest, DecodingClampsSizesAndRefusesWhatItCannotRead) {
  const struct {
    const char* text;
    std::string window;
    int screen, w, h, fps;
  } rows[] = {
      {R"({"screen":1})", "", 1, 0, 0, 30},
      {R"({"window":"123","fps":60,"w":1280,"h":720})", "123", 0, 1280, 720, 60},
      {"{}", "", 0, 0, 0, 30},
      {R"({"window":null,"screen":null,"fps":null,"other":[1]})", "", 0, 0, 0, 30},
      {R"({"fps":-5})", "", 0, 0, 0, 30},
      {R"({"fps":0})", "", 0, 0, 0, 30},
      {R"({"fps":2147483647,"w":99999999999,"h":-3})", "", 0, 16384, 0, 240},
      {R"({"fps":18446744073709551615})", "", 0, 0, 0, 240},
      {R"({"screen":-1})", "", -1, 0, 0, 30},  // read as asked; no screen has it
      {R"({"screen":-99999999999})", "", std::numeric_limits<int>::min(), 0, 0, 30},
  };
  for (const auto& row : rows) {
    const auto r = decodeCaptureRequest(row.text);
    ASSERT_TRUE(r) << row.text;
    EXPECT_EQ(r->window, row.window) << row.text;
    EXPECT_EQ(r->screen, row.screen) << row.text;
    EXPECT_EQ(r->w, row.w) << row.text;
    EXPECT_EQ(r->h, row.h) << row.text;
    EXPECT_EQ(r->fps, row.fps) << row.text;
  }
  // Anything but an object, a field of the wrong JSON type (1.0 counts as not an integer) and
  // unfinished JSON are refused outright.
  for (const char* refused : {"not json", "", "[1,2]", "null", R"("{}")", R"({"window":123})",
                              R"({"screen":"1"})", R"({"fps":"60"})", R"({"w":1.5})", R"({"h":true})",
                              R"({"screen":1.0})", R"({"screen":{}})", R"({"screen":0)"})
    EXPECT_FALSE(decodeCaptureRequest(refused)) << refused;
  // The largest request still has a bitrate and a key-frame interval that fit.
  const gcReq big = *decodeCaptureRequest(R"({"fps":99999,"w":16384,"h":16384})");
  // Index 9 of libx264's arguments is the value after "-g"; with fps capped at 240 it is 480,
  // twice the frame rate, as 60 is for 30 fps below.
  EXPECT_EQ(captureBitrate(big), 30000);
  EXPECT_EQ(encArgs("libx264", captureBitrate(big), big.fps)[9], "480");
}

TEST(CaptureRequest, BitrateAndEncoderArguments) {
  const struct {
    int w, h;
    std::int64_t kbps;
  } rates[] = {
      {2560, 1440, 30000}, {1920, 1080, 12000}, {2560, 0, 12000}, {0, 0, 12000}, {1921, 1080, 30000}};
  for (const auto& r : rates) {
    gcReq q;
    q.w = r.w;
    q.h = r.h;
    EXPECT_EQ(captureBitrate(q), r.kbps) << r.w << "x" << r.h;
  }
  const struct {
    std::string name;
    args expected;
  } encoders[] = {
      {"h264_nvenc",
       {"-c:v", "h264_nvenc", "-preset", "p1", "-tune", "ll", "-zerolatency", "1", "-rc", "cbr", "-b:v",
        "12000k", "-g", "60", "-bf", "0"}},
      {"h264_amf",
       {"-c:v", "h264_amf", "-usage", "ultralowlatency", "-quality", "speed", "-rc", "cbr", "-b:v", "12000k",
        "-g", "60", "-bf", "0"}},
      {"h264_qsv", {"-c:v", "h264_qsv", "-preset", "veryfast", "-b:v", "12000k", "-g", "60", "-bf", "0"}},
      {"h264_vaapi", {"-c:v", "h264_vaapi", "-rc_mode", "CBR", "-b:v", "12000k", "-g", "60", "-bf", "0"}},
      {"libx264",
       {"-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-b:v", "12000k", "-g", "60", "-bf",
        "0"}},
      {"other",
       {"-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-b:v", "12000k", "-g", "60", "-bf",
        "0"}},
  };
  // Each encoder gets constant bitrate, a key frame every 60 frames at 30 fps and no B-frames; an
  // unknown name gets libx264's arguments.
  for (const auto& e : encoders) EXPECT_EQ(encArgs(e.name, 12000, 30), e.expected) << e.name;
}

TEST(CaptureRequest, CommandLines) {
  // Every command ends the same: access-unit delimiters inserted and a raw H.264 stream written to
  // standard output.
  const args tail = {"-bsf:v", "h264_metadata=aud=insert", "-f", "h264", "pipe:1"};
  EXPECT_EQ(
      gfxcaptureCommand(*decodeCaptureRequest(R"({"screen":1})"), "libx264"),
      joinedArgs({{"-hide_banner", "-loglevel", "error", "-init_hw_device", "d3d11va=d3d",
                   "-filter_hw_device", "d3d", "-filter_complex",
                   "gfxcapture=monitor_idx=1:max_framerate=30:capture_cursor=1,hwdownload,format=bgra,format="
                   "nv12[v]",
                   "-map", "[v]", "-r", "30"},
                  encArgs("libx264", 12000, 30),
                  tail}));
  const gcReq win = *decodeCaptureRequest(R"({"window":"123","fps":60,"w":1280,"h":720})");
  // Index 8 is the filter after "-filter_complex"; a window is named by its handle, and a
  // requested w and h add a scaled size that keeps the aspect.
  EXPECT_EQ(gfxcaptureCommand(win, "h264_nvenc")[8],
            "gfxcapture=hwnd=123:max_framerate=60:capture_cursor=1:width=1280:height=720:resize_mode=scale_"
            "aspect,hwdownload,format=bgra,format=nv12[v]");

  const captureScreen second{1600, 0, 1280, 1024};
  // The screen's rectangle {x, y, w, h} becomes the grab size and the offset on the display name:
  // ":7+1600,0"; the scale filter rounds odd sizes down to even.
  EXPECT_EQ(x11grabCommand(*decodeCaptureRequest(R"({"screen":1})"), "libx264", ":7", second),
            joinedArgs({{"-hide_banner", "-loglevel", "error", "-f", "x11grab", "-framerate", "30",
                         "-draw_mouse", "1", "-video_size", "1280x1024", "-i", ":7+1600,0", "-vf",
                         "scale=w=trunc(iw/2)*2:h=trunc(ih/2)*2,format=nv12", "-r", "30"},
                        encArgs("libx264", 12000, 30),
                        tail}));
  // A window is grabbed by id, so no screen is needed; VA-API adds its device and uploads the
  // frames to it after the format change.
  EXPECT_EQ(
      x11grabCommand(win, "h264_vaapi", ":7", {}),
      joinedArgs({{"-hide_banner", "-loglevel", "error", "-vaapi_device", "/dev/dri/renderD128", "-f",
                   "x11grab", "-framerate", "60", "-draw_mouse", "1", "-window_id", "123", "-i", ":7", "-vf",
                   "scale=w=1280:h=720:force_original_aspect_ratio=decrease:force_divisible_by=2,format=nv12,"
                   "hwupload",
                   "-r", "60"},
                  encArgs("h264_vaapi", 12000, 60),
                  tail}));
}

// ---- The list of sources ---------------------------------------------------------------------------

class fakeSources final : public CaptureSources {
 public:
  std::vector<captureWindow> wins;
  std::vector<captureScreen> scrs;
  std::set<std::uint64_t> black, unreadable;
  std::vector<std::uint64_t> pictured;
  std::vector<std::pair<int, int>> sizes;

  std::vector<captureWindow> windows() override { return wins; }
  std::vector<captureScreen> screens() override { return scrs; }
  // Every call is recorded, even for a window that cannot be read; a black window's picture is all
  // zeros, any other all 200.
  std::optional<rgbPicture> pictureOfWindow(const captureWindow& w, int width, int height) override {
    pictured.push_back(w.id);
    if (unreadable.count(w.id)) return std::nullopt;
    return make(width, height, black.count(w.id) ? 0 : 200);
  }
  std::optional<rgbPicture> pictureOfScreen(const captureScreen&, int width, int height) override {
    return make(width, height, 90);
  }
  // The text names the size and quality, so the answer shows what was encoded.
  std::string jpeg(const rgbPicture& p, int quality) override {
    return "JPEG" + std::to_string(p.width) + "x" + std::to_string(p.height) + "q" + std::to_string(quality);
  }

 private:
  rgbPicture make(int width, int height, std::uint8_t v) {
    sizes.emplace_back(width, height);
    return {width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 3, v)};
  }
};

TEST(CaptureList, PicturesSizesAndTheAnswersShape) {
  const struct {
    int w, h, tw, th;
  } rows[] = {{1920, 1080, 320, 180}, {1080, 1920, 101, 180}, {1000, 600, 300, 180}, {1600, 900, 320, 180},
              {0, 100, 0, 0},         {100, -1, 0, 0},        {1, 1000, 0, 0}};
  // Each size fits inside 320×180 with its aspect kept: 1080×1920 gives height 180 and width
  // 1080·180/1920 = 101.25, cut to 101; 1000×600 would be 192 high at width 320, so it becomes
  // 300×180; a zero or negative side, or a width that rounds to 0 as for 1×1000, gives 0×0.
  for (const auto& r : rows) EXPECT_EQ(thumbSize(r.w, r.h), std::make_pair(r.tw, r.th)) << r.w << "x" << r.h;

  fakeSources s;
  EXPECT_EQ(captureList(s).gcList(), R"({"windows":[],"screens":[]})");

  s.wins = {{7, "Game", "game.exe", false, 1000, 600},
            {8, "Small", "", true, 800, 600},     // minimised: no picture is taken
            {9, "Black", "b", false, 640, 480},   // an all-black picture is no picture
            {10, "Gone", "g", false, 640, 480}};  // it could not be read
  s.black = {9};
  s.unreadable = {10};
  s.scrs = {{0, 0, 1920, 1080}, {1920, 0, 1080, 1920}};
  // Window 7 is 1000×600, so its picture is 300×180 at quality 70.
  const std::string thumb = "data:image/jpeg;base64," + base64Encode("JPEG300x180q70");
  EXPECT_EQ(captureList(s).gcList(),
            R"({"windows":[{"id":"7","title":"Game","exe":"game.exe","thumb":")" + thumb +
                R"(","min":false},{"id":"8","title":"Small","exe":"","thumb":"","min":true},)"
                R"({"id":"9","title":"Black","exe":"b","thumb":"","min":false},)"
                R"({"id":"10","title":"Gone","exe":"g","thumb":"","min":false}],)"
                R"("screens":[{"idx":0,"w":1920,"h":1080,"thumb":"data:image/jpeg;base64,)" +
                base64Encode("JPEG320x180q70") +
                R"("},{"idx":1,"w":1080,"h":1920,"thumb":"data:image/jpeg;base64,)" +
                base64Encode("JPEG101x180q70") + R"("}]})");
  // The minimised window 8 was never pictured.
  EXPECT_EQ(s.pictured, (std::vector<std::uint64_t>{7, 9, 10}));
}

TEST(CaptureList, FortyWindowsAndTitlesCutAtCharacters) {
  fakeSources s;
  for (std::uint64_t i = 1; i <= 45; ++i) s.wins.push_back({i, "w" + std::to_string(i), "", true, 10, 10});
  const json answer = json::parse(captureList(s).gcList());
  // Of 45 windows only the first 40 are listed.
  ASSERT_EQ(answer["windows"].size(), 40u);
  EXPECT_EQ(answer["windows"][39]["id"], "40");

  // Titles are cut to 511 UTF-16 units, and a title of 600 ASCII letters keeps 511.
  EXPECT_EQ(listedTitle(std::string(600, 'a')), std::string(511, 'a'));
  // A character outside the BMP takes two units: it does not fit in the last one.
  const std::string emoji = "\xF0\x9F\x8E\xAE";
  // The emoji is four UTF-8 bytes and two UTF-16 units: 510 + 2 = 512 is over the limit, so it
  // goes; 509 + 2 = 511 fits, and the "b" after it does not.
  EXPECT_EQ(listedTitle(std::string(510, 'a') + emoji), std::string(510, 'a'));
  EXPECT_EQ(listedTitle(std::string(509, 'a') + emoji + "b"), std::string(509, 'a') + emoji);
  // An invalid byte becomes U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(listedTitle("bad \xff title"), "bad \xEF\xBF\xBD title");
}

// ---- Encoder attempts --------------------------------------------------------------------------------

// A stand-in for the tool, whose behaviour is picked by the encoder named on its command line.
class fakeChild final : public childProcess {
 public:
  // fails ends both outputs at once; hangs blocks on standard output until killed; streams returns
  // numbered chunks until killed, then ends.
  enum mode { fails, hangs, streams };
  fakeChild(mode m, std::string err, std::atomic<int>& alive) : m_(m), err_(std::move(err)), alive_(alive) {
    // alive counts children not yet waited for, which the tests read to prove every attempt was
    // reaped.
    ++alive_;
  }
  ~fakeChild() override {
    // The kill comes first, or wait would block for ever on a hanging or streaming child.
    kill();
    wait();
  }
  std::size_t readOut(char* buf, std::size_t n) override {
    std::unique_lock lock(mu_);
    if (m_ == streams && !killed_) {
      // The explicit length keeps the leading zero bytes; with one digit each chunk is 11 + 1 = 12
      // bytes.
      const std::string chunk = std::string("\0\0\0\1\x09stream", 11) + std::to_string(chunks_++);
      const std::size_t k = std::min(n, chunk.size());
      std::copy_n(chunk.data(), k, buf);
      return k;
    }
    if (m_ == hangs) cv_.wait(lock, [this] { return killed_; });
    return 0;
  }
  std::size_t readErr(char* buf, std::size_t n) override {
    std::unique_lock lock(mu_);
    if (!err_.empty()) {
      const std::size_t k = std::min(n, err_.size());
      std::copy_n(err_.data(), k, buf);
      err_.erase(0, k);
      return k;
    }
    // Once its error text is drained, a child that does not fail holds its error output open until
    // killed.
    if (m_ != fails) cv_.wait(lock, [this] { return killed_; });
    return 0;
  }
  void kill() override {
    std::lock_guard lock(mu_);
    killed_ = true;
    cv_.notify_all();
  }
  void wait() override {
    std::unique_lock lock(mu_);
    if (m_ != fails) cv_.wait(lock, [this] { return killed_; });
    // waited_ keeps a wait by the code under test and the destructor's own wait from counting one
    // child twice.
    if (!waited_) --alive_;
    waited_ = true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  mode m_;
  std::string err_;
  std::atomic<int>& alive_;
  bool killed_ = false, waited_ = false;
  int chunks_ = 0;
};

// What a capture start may name.
fakeSources twoScreensAndTwoWindows() {
  fakeSources s;
  s.wins = {{123, "Game", "game.exe", false, 1280, 720}, {456, "Chat", "", false, 800, 600}};
  s.scrs = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  return s;
}

class CaptureStart : public ::testing::Test {
 protected:
  // A tool of minToolBytes + 1 bytes with a valid signature beside it is ready from the start, so
  // no start here waits for a download, which could only fail (the fixture's fetch is offline).
  CaptureStart() {
    fs::create_directories(dir / "ffmpeg");
    const std::string placed(minToolBytes + 1, 'x');
    std::ofstream(dir / "ffmpeg" / "ffmpeg.exe", std::ios::binary) << placed;
    std::ofstream(dir / "ffmpeg" / "ffmpeg.exe.sig", std::ios::binary) << toolSignature(placed);
  }
  ~CaptureStart() override { fs::remove_all(dir); }

  captureDeps deps() {
    return {server,
            tool,
            sources,
            [this](const std::string& exe, const args& a) -> result<std::unique_ptr<childProcess>> {
              std::lock_guard lock(mu);
              started.push_back(a);
              if (!startError.empty()) return fail(startError);
              const std::string enc = a[std::find(a.begin(), a.end(), "-c:v") - a.begin() + 1];
              EXPECT_EQ(exe, u8str(dir / "ffmpeg" / "ffmpeg.exe"));
              auto m = modes.count(enc) ? modes[enc] : fakeChild::fails;
              return std::unique_ptr<childProcess>(std::make_unique<fakeChild>(m, errText[enc], alive));
            },
            {"h264_nvenc", "h264_amf", "h264_qsv", "libx264"},
            [](const gcReq& r, const std::string& enc) -> result<args> { return gfxcaptureCommand(r, enc); },
            [this] { return lang; },
            100ms};
  }
  std::vector<std::string> encodersTried() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& a : started) out.push_back(a[std::find(a.begin(), a.end(), "-c:v") - a.begin() + 1]);
    return out;
  }

  const fs::path dir = privateDir("talvorn-capture-");
  std::mutex mu;
  std::map<std::string, fakeChild::mode> modes;
  std::map<std::string, std::string> errText;
  std::vector<args> started;
  std::string startError;
  std::string lang = "en";
  std::atomic<int> alive{0};
  fakeSources sources = twoScreensAndTwoWindows();
  captureServer server;
  toolSupply tool{[](const httpRequest&) -> result<httpResponse> { return fail("offline"); },
                  [] { return ""; },
                  {u8str(dir / "ffmpeg" / "ffmpeg.exe"), "/download/ffmpeg.exe.gz", "MZ", ""},
                  testKeyCheck()};
};

// nvenc fails, amf hangs until its 100ms are over and is killed, and qsv streams, so the search
// stops at the third.
TEST_F(CaptureStart, HardwareFirstThenTheFirstThatStreams) {
  modes = {{"h264_amf", fakeChild::hangs}, {"h264_qsv", fakeChild::streams}};
  screenCapture capture(deps());
  const json answer = json::parse(capture.gcStart(R"({"screen":1})"));
  EXPECT_EQ(encodersTried(), (std::vector<std::string>{"h264_nvenc", "h264_amf", "h264_qsv"}));
  ASSERT_EQ(answer.value("enc", ""), "h264_qsv") << answer;
  const std::string url = answer.value("url", "");
  const std::string prefix = "http://127.0.0.1:" + std::to_string(server.port()) + "/gc?k=";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  auto session = server.current();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->token, url.substr(prefix.size()));
  EXPECT_EQ(session->token.size(), 32u);
  // The bytes that proved the encoder works are served first, then the rest of the stream.
  char buf[64];
  std::string got(buf, session->read(buf, sizeof buf));
  got.append(buf, session->read(buf, sizeof buf));
  // 24 bytes: stream0, the 12 bytes read while proving qsv, then stream1.
  EXPECT_EQ(got, std::string("\x00\x00\x00\x01\x09stream0\x00\x00\x00\x01\x09stream1", 24));
  // Only the streaming child is left; the failed and the hung attempts were killed and waited for.
  EXPECT_EQ(alive.load(), 1) << "the failed attempts were waited for";

  capture.gcStop();
  EXPECT_FALSE(server.current());
  // The stopped child is reaped on another thread, so the count is polled for up to five seconds.
  for (auto end = std::chrono::steady_clock::now() + 5s;
       alive.load() > 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(alive.load(), 0) << "the stopped encoder was waited for";
  EXPECT_EQ(session->read(buf, sizeof buf), 0u) << "its stream ended";
}

TEST_F(CaptureStart, FailuresAndTheirAnswers) {
  // Every encoder fails: the last one's error output, trimmed, its last 300 bytes, cut at a character.
  errText["libx264"] = "\n" + std::string(290, 'x') + "\xD8\xB6" + std::string(299, 'y') + " \n\t";
  errText["h264_qsv"] = "qsv said no";
  {
    screenCapture capture(deps());
    EXPECT_EQ(json::parse(capture.gcStart("{}")).value("err", ""),
              "Capture didn't start: " + std::string(299, 'y'));
    lang = "fa";
    errText["libx264"] = "  short  ";
    EXPECT_EQ(json::parse(capture.gcStart("{}")).value("err", ""), "ضبط شروع نشد: short");
    // Eight command lines: two starts, each through all four encoders.
    EXPECT_EQ(started.size(), 8u);

    // A window id that is not a number reaches no command line.
    started.clear();
    // Refused before any command line is made.
    EXPECT_NE(json::parse(capture.gcStart(R"({"window":"1;rm -rf /"})")).value("err", ""), "");
    EXPECT_TRUE(started.empty());
  }
  EXPECT_EQ(alive.load(), 0);

  // A tool that cannot be started at all: the system's text, no further encoder.
  startError = "cannot start ffmpeg.exe: Permission denied";
  screenCapture capture(deps());
  EXPECT_EQ(capture.gcStart("{}"), R"({"err":"cannot start ffmpeg.exe: Permission denied"})");
  // A tool that cannot be started ends the search after one attempt.
  EXPECT_EQ(started.size(), 1u);
}

// A request that cannot be read, or that names no window or screen there is now, is refused before
// anything happens: no tool starts (one given no real source would capture the whole screen) and the
// running capture goes on.
TEST_F(CaptureStart, ARequestForNoRealSourceIsRefused) {
  modes = {{"h264_nvenc", fakeChild::streams}};
  screenCapture capture(deps());
  ASSERT_EQ(json::parse(capture.gcStart(R"({"window":"123"})")).value("enc", ""), "h264_nvenc");
  const auto running = server.current();
  started.clear();
  // pop_back drops window 456, so only 123 remains.
  sources.wins.pop_back();  // closed since the list was made
  const std::string invalid = "Capture didn't start: the request is not valid";
  // Ids are compared as text: "0123" does not name window 123; there are screens 0 and 1 only.
  const std::pair<const char*, std::string> rows[] = {
      {"not json", invalid},
      {"[0]", invalid},
      {R"({"screen":"1"})", invalid},
      {R"({"window":456})", invalid},
      {R"({"screen":1.0})", invalid},
      {R"({"screen":-1})", "Capture didn't start: there is no screen -1"},
      {R"({"screen":2})", "Capture didn't start: there is no screen 2"},
      {R"({"window":"0"})", "Capture didn't start: there is no window 0"},
      {R"({"window":"0123"})", "Capture didn't start: there is no window 0123"},
      {R"({"window":"456"})", "Capture didn't start: there is no window 456"},
  };
  for (const auto& [request, err] : rows) EXPECT_EQ(capture.gcStart(request), json({{"err", err}}).dump());
  lang = "fa";
  EXPECT_EQ(json::parse(capture.gcStart(R"({"screen":-1})")).value("err", ""),
            "ضبط شروع نشد: صفحهی نمایش -1 وجود ندارد");
  EXPECT_TRUE(started.empty());
  // The running capture is left as it was.
  EXPECT_EQ(server.current(), running) << "the running capture was ended";
}

TEST_F(CaptureStart, ANewStartEndsTheRunningCaptureEvenWhenItFails) {
  modes = {{"h264_nvenc", fakeChild::streams}};
  screenCapture capture(deps());
  ASSERT_EQ(json::parse(capture.gcStart("{}")).value("enc", ""), "h264_nvenc");
  auto first = server.current();
  modes.clear();
  EXPECT_NE(json::parse(capture.gcStart("{}")).value("err", ""), "");
  EXPECT_FALSE(server.current());
  // Only the bytes that proved its encoder works are still to come, then the end: a tool left running
  // would go on streaming.
  char buf[64];
  std::string rest;
  // The read stops at 1000 bytes, so a child that kept streaming fails the test instead of looping
  // for ever.
  for (std::size_t n; rest.size() < 1000 && (n = first->read(buf, sizeof buf)) > 0;) rest.append(buf, n);
  EXPECT_EQ(rest, std::string("\x00\x00\x00\x01\x09stream0", 12)) << "the first stream ended";
}

TEST_F(CaptureStart, ACancelEndsTheWaitForAHangingEncoder) {
  modes = {{"h264_nvenc", fakeChild::hangs}};
  auto d = deps();
  // The wait for output is an hour, so only the cancel can end this start.
  d.firstOutputWait = 1h;
  screenCapture capture(std::move(d));
  std::thread start(
      [&] { EXPECT_EQ(json::parse(capture.gcStart("{}")).value("err", "").rfind("Capture", 0), 0u); });
  // The cancel waits until an encoder has been tried, so it reaches a start that is waiting on the
  // hung child.
  for (auto end = std::chrono::steady_clock::now() + 5s;
       encodersTried().empty() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  capture.cancel();
  start.join();
}

// ---- The capture tool's download ------------------------------------------------------------------

// A program-like file: "MZ" and bytes that do not repeat, so that a flipped bit in the compressed
// stream changes what comes out.
std::string fakeProgram() {
  std::string p = "MZ";
  std::uint32_t x = 12345;
  // A linear congruential sequence whose top byte is appended each step, until the file is
  // minToolBytes + 1 bytes.
  while (p.size() <= std::size_t(minToolBytes)) {
    x = x * 1664525u + 1013904223u;
    p += static_cast<char>(x >> 24);
  }
  return p;
}

std::string gzipped(const std::string& data) {
  z_stream z{};
  // 16 + MAX_WBITS asks zlib for a gzip wrapper; deflateBound makes the output large enough for a
  // single Z_FINISH.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class ToolDownload : public ::testing::Test {
 protected:
  ~ToolDownload() override { fs::remove_all(dir); }
  // Serves `body` with `status` and, for a ".sig" address, `sigBody` with `sigStatus` (0: no
  // answer), in pieces, once let through.
  httpGetFn server() {
    return [this](const httpRequest& rq) -> result<httpResponse> {
      {
        // The address is recorded before the wait, so a held download is already counted.
        std::unique_lock lock(mu);
        urls.push_back(rq.url);
        cv.wait(lock, [this] { return open; });
      }
      const bool signature = rq.url.size() > 4 && rq.url.substr(rq.url.size() - 4) == ".sig";
      const int st = signature ? sigStatus : status;
      const std::string& b = signature ? sigBody : body;
      if (st == 0) return fail("offline");
      httpResponse r;
      r.status = st;
      r.length = static_cast<std::int64_t>(b.size());
      // A request that names a bodyStatus gets no body when the status differs, only the status
      // and length.
      if (rq.bodyStatus != 0 && st != rq.bodyStatus) return r;
      // The body goes to the sink in pieces of 4096 bytes, cut at the limit; a 10000-byte body
      // reports 4096, 8192 and 10000 received.
      for (std::size_t at = 0; at < b.size() && at < rq.limit; at += 4096) {
        if (!rq.sink(std::string_view(b).substr(at, std::min<std::uint64_t>(4096, rq.limit - at))))
          return fail("the response could not be stored");
        r.received = std::min<std::uint64_t>({b.size(), at + 4096, rq.limit});
        if (rq.progress) rq.progress(r.received, r.length);
      }
      r.truncated = b.size() > rq.limit;
      return r;
    };
  }
  void letThrough() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void holdBack() {
    std::lock_guard lock(mu);
    open = false;
  }
  // Checks until the download has ended; its counter.
  static void setLang(const std::string& lang) {
    // toolSupply's failure texts follow this language, as WithoutAKeyNothingIsDownloadedOrTrusted
    // shows.
    std::lock_guard lock(cfgMu);
    cfg.Lang = lang;
  }
  // Polls for up to ten seconds until progress turns negative: -1 placed, -2 failed.
  std::int64_t finished(toolSupply& t) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(5ms))
      if (t.progress() < 0) return t.progress();
    return t.progress();
  }

  const fs::path dir = privateDir("talvorn-tool-");
  const std::string path = u8str(dir / "ffmpeg" / "ffmpeg.exe");
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> urls;
  int status = 200;
  std::string body;
  int sigStatus = 200;
  std::string sigBody;
};

TEST_F(ToolDownload, OneDownloadPlacesAnExecutable) {
  const std::string program = fakeProgram();
  body = gzipped(program);
  sigBody = toolSignature(program);
  toolSupply t(
      server(), [] { return "https://s.example/"; }, {path, "/download/ffmpeg.exe.gz", "MZ", ""},
      testKeyCheck());
  EXPECT_FALSE(t.gcEnsureFFmpeg());
  // While held, the download shows no progress and no total yet.
  EXPECT_FALSE(t.gcEnsureFFmpeg()) << "a second check while it runs starts nothing";
  EXPECT_EQ(t.progress(), 0);
  EXPECT_EQ(t.total(), 0);
  letThrough();
  EXPECT_EQ(finished(t), -1) << t.failureText();
  // The signature's address replaces ".gz" with ".sig": ffmpeg.exe.gz gives ffmpeg.exe.sig.
  EXPECT_EQ(urls, (std::vector<std::string>{"https://s.example/download/ffmpeg.exe.gz",
                                            "https://s.example/download/ffmpeg.exe.sig"}));
  // total is the compressed size, not the placed tool's.
  EXPECT_EQ(t.total(), static_cast<std::int64_t>(body.size()));
  EXPECT_TRUE(t.gcEnsureFFmpeg());
  EXPECT_EQ(t.ffmpegPath(), path);
  EXPECT_EQ(fs::file_size(path), program.size());
  EXPECT_NE(fs::status(path).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_FALSE(fs::exists(path + ".part"));
  // Its signature is kept beside it: the next run checks the placed tool without the server.
  toolSupply nextRun([](const httpRequest&) -> result<httpResponse> { return fail("offline"); },
                     [] { return ""; }, {path, "/download/ffmpeg.exe.gz", "MZ", ""}, testKeyCheck());
  EXPECT_TRUE(nextRun.gcEnsureFFmpeg());
}

TEST_F(ToolDownload, BadDownloadsAreReportedOnceAndNeverPlaced) {
  const std::string good = gzipped(fakeProgram());
  std::string corrupt = good;
  corrupt[corrupt.size() / 2] ^= 0x55;
  std::string badCrc = good;
  // Byte size − 6 lies in the gzip trailer's CRC-32, the first four of its last eight bytes, so
  // only the data check fails.
  badCrc[badCrc.size() - 6] ^= 1;
  const struct {
    int status;
    std::string body;
    std::string error;
  } rows[] = {
      {404, "not here", "HTTP 404"},
      {200, good.substr(0, good.size() - 5), "gzip: the stream is incomplete"},
      {200, corrupt, "gzip: "},
      {200, badCrc, "gzip: incorrect data check"},
      {200, "plain text", "gzip: incorrect header check"},
      {200, good + "junk", "data after the end of the gzip stream"},
      {200,
       gzipped("\x7f"
               "ELF" +
               std::string(minToolBytes, 'e')),
       "the file is not a program for this system"},
  };
  letThrough();
  for (const auto& row : rows) {
    status = row.status;
    body = row.body;
    toolSupply t(
        server(), [] { return "http://s.example"; }, {path, "/download/ffmpeg.exe.gz", "MZ", ""},
        testKeyCheck());
    EXPECT_FALSE(t.gcEnsureFFmpeg());
    EXPECT_EQ(finished(t), -2) << row.error;
    EXPECT_EQ(t.failureText().rfind(row.error, 0), 0u) << t.failureText();
    // The failure stays at -2 and starts no new download until failureReported sets progress back
    // to 0.
    EXPECT_FALSE(t.gcEnsureFFmpeg()) << "a failure waits to be reported";
    EXPECT_EQ(t.progress(), -2);
    t.failureReported();
    EXPECT_EQ(t.progress(), 0);
    EXPECT_FALSE(fs::exists(path)) << row.error;
    EXPECT_FALSE(fs::exists(path + ".part")) << row.error;
  }
}

TEST_F(ToolDownload, OnlyAToolSignedWithTheKeyIsPlaced) {
  const std::string program = fakeProgram();
  body = gzipped(program);
  std::string changed = program;
  changed.back() ^= 1;
  const std::string invalid = "its signature is not valid; it was not installed";
  const struct {
    int status;
    std::string signature;
    std::string error;
  } rows[] = {
      {404, "", "it is not signed (HTTP 404)"},
      {0, "", "its signature could not be downloaded: offline"},
      {200, "", invalid},
      {200, "not base64", invalid},
      {200, toolSignature(changed), invalid},                           // of other bytes
      {200, toolSignature(program, std::string(32, '\x07')), invalid},  // with another key
      {200, toolSignature(body), invalid},                              // of the compressed file
      {200, testkey::base64(testkey::sign(program)), invalid},          // of the bytes, not their digest
  };
  letThrough();
  for (const auto& row : rows) {
    sigStatus = row.status;
    sigBody = row.signature;
    urls.clear();
    toolSupply t(
        server(), [] { return "http://s.example"; }, {path, "/download/ffmpeg.exe.gz", "MZ", ""},
        testKeyCheck());
    EXPECT_FALSE(t.gcEnsureFFmpeg());
    EXPECT_EQ(finished(t), -2) << row.error;
    EXPECT_EQ(t.failureText(), row.error);
    // The signature is fetched even when it turns out wrong, and the tool is still not placed.
    EXPECT_EQ(urls.size(), 2u);
    EXPECT_FALSE(fs::exists(path)) << row.error;
    EXPECT_FALSE(fs::exists(path + ".part")) << row.error;
    EXPECT_FALSE(fs::exists(path + ".sig")) << row.error;
  }
  // The same tool with its own signature is placed.
  sigStatus = 200;
  sigBody = toolSignature(program);
  toolSupply t(
      server(), [] { return "http://s.example"; }, {path, "/download/ffmpeg.exe.gz", "MZ", ""},
      testKeyCheck());
  EXPECT_FALSE(t.gcEnsureFFmpeg());
  EXPECT_EQ(finished(t), -1) << t.failureText();
  EXPECT_TRUE(t.gcEnsureFFmpeg());
}

TEST_F(ToolDownload, APlacedToolRunsOnlyWithItsSignature) {
  fs::create_directories(dir / "ffmpeg");
  const std::string placed(minToolBytes + 1, 'x');
  const struct {
    std::optional<std::string> kept;  // the signature file beside the tool; none: an older version's tool
    bool ready;
  } rows[] = {{toolSignature(placed), true},
              {std::nullopt, false},
              {toolSignature(placed + "y"), false},
              {toolSignature(placed, std::string(32, '\x07')), false}};
  // Downloads fail here (404), so only the placed tool can be ready.
  status = 404;
  letThrough();
  for (const auto& row : rows) {
    std::ofstream(path, std::ios::binary) << placed;
    fs::remove(path + ".sig");
    if (row.kept) std::ofstream(path + ".sig", std::ios::binary) << *row.kept;
    urls.clear();
    std::atomic<int> checks{0};
    toolSupply t(
        server(), [] { return "http://s.example"; }, {path, "/download/ffmpeg.exe.gz", "MZ", ""},
        testKeyCheck(&checks));
    EXPECT_EQ(t.gcEnsureFFmpeg(), row.ready) << (row.kept ? *row.kept : "no signature");
    if (!row.ready) {
      EXPECT_EQ(finished(t), -2) << "a tool without a valid signature is downloaded again";
    }
    EXPECT_EQ(t.gcEnsureFFmpeg(), row.ready);
    // Two checks of readiness cost one signature check, and none when there is no signature file
    // to check.
    EXPECT_EQ(checks.load(), row.kept ? 1 : 0) << "the placed tool is checked once per run";
    // A tool that is not ready starts a download, and its 404 ends it before the signature is
    // asked for.
    EXPECT_EQ(urls.size(), row.ready ? 0u : 1u);
  }

  // An older version's tool is replaced by a signed download, from the address beside the tool's.
  const std::string program = fakeProgram();
  body = gzipped(program);
  status = 200;
  sigBody = toolSignature(program);
  urls.clear();
  toolSupply t(
      server(), [] { return "http://s.example"; }, {path, "/download/ffmpeg.gz", "MZ", ""}, testKeyCheck());
  EXPECT_FALSE(t.gcEnsureFFmpeg());
  EXPECT_EQ(finished(t), -1) << t.failureText();
  EXPECT_TRUE(t.gcEnsureFFmpeg());
  EXPECT_EQ(fs::file_size(path), program.size());
  EXPECT_EQ(urls, (std::vector<std::string>{"http://s.example/download/ffmpeg.gz",
                                            "http://s.example/download/ffmpeg.sig"}));
}

TEST_F(ToolDownload, WithoutAKeyNothingIsDownloadedOrTrusted) {
  fs::create_directories(dir / "ffmpeg");
  const std::string placed(minToolBytes + 1, 'x');
  std::ofstream(path, std::ios::binary) << placed;
  std::ofstream(path + ".sig", std::ios::binary) << toolSignature(placed);
  status = 404;
  letThrough();
  toolSupply t(
      server(), [] { return "http://s.example"; }, {path, "/download/ffmpeg.exe.gz", "MZ", ""}, nullptr);
  const struct {
    std::string lang, text;
  } attempts[] = {
      {"en", "this build cannot download the capture tool: it was built without an update key"},
      {"fa",
       "این نسخه نمی‌تواند ابزار ضبط را دانلود کند: بدون کلید "
       "به‌روزرسانی "
       "ساخته "
       "شده "
       "است"}};
  for (const auto& a : attempts) {
    setLang(a.lang);
    EXPECT_FALSE(t.gcEnsureFFmpeg());
    // A build without a key fails at once, without a download running first.
    EXPECT_EQ(t.progress(), -2) << "the failure is there at once, to be reported";
    EXPECT_EQ(t.failureText(), a.text);
    t.failureReported();
  }
  setLang("");
  EXPECT_EQ(urls, std::vector<std::string>{}) << "a build without a key asks the server for nothing";
}

TEST_F(ToolDownload, ReadinessIsSizeAndTheSystemsOwnTool) {
  fs::create_directories(dir / "ffmpeg");
  letThrough();
  status = 404;
  std::ofstream(path, std::ios::binary) << std::string(minToolBytes, 'x');
  std::ofstream(path + ".sig", std::ios::binary) << toolSignature(std::string(minToolBytes + 1, 'x'));
  toolSupply t(
      server(), [] { return "http://s.example"; }, {path, "/download/ffmpeg.exe.gz", "MZ", ""},
      testKeyCheck());
  // The signature is over minToolBytes + 1 bytes, so the tool is only ready once it is one byte
  // longer.
  EXPECT_FALSE(t.gcEnsureFFmpeg()) << "exactly 1 MiB counts as missing";
  EXPECT_EQ(finished(t), -2);
  std::ofstream(path, std::ios::app | std::ios::binary) << "x";
  EXPECT_TRUE(t.gcEnsureFFmpeg());

  // Even a build without a key runs the system's tool.
  toolSupply system(
      server(), [] { return "http://s.example"; }, {path + "-none", "/d", "MZ", "/usr/bin/ffmpeg"}, nullptr);
  // The system's tool is used as given, without a signature check.
  EXPECT_TRUE(system.gcEnsureFFmpeg());
  EXPECT_EQ(system.ffmpegPath(), "/usr/bin/ffmpeg");
}

TEST_F(ToolDownload, StartAnswersFollowTheDownload) {
  body = gzipped(fakeProgram());
  captureServer server;
  toolSupply t(
      this->server(), [] { return "http://s.example"; }, {path, "/download/ffmpeg.exe.gz", "MZ", ""},
      testKeyCheck());
  fakeSources sources;
  // No starter and no encoders: these starts never get past the tool's download.
  screenCapture capture({server, t, sources, nullptr, {}, nullptr, [] { return std::string("fa"); }});
  // The first start begins the download and answers its progress, 0 of 0.
  EXPECT_EQ(capture.gcStart("{}"), R"({"download":0,"total":0})");
  status = 500;
  letThrough();
  EXPECT_EQ(finished(t), -2);
  EXPECT_EQ(json::parse(capture.gcStart("{}")).value("err", ""), "دانلود ابزار ضبط ناموفق بود: HTTP 500");
  // The server is held back so the new download is still running when the start answers.
  holdBack();  // else the new download can fail before the answer is made
  EXPECT_TRUE(json::parse(capture.gcStart("{}")).contains("download"))
      << "the next call starts a new download";
  letThrough();
  EXPECT_EQ(finished(t), -2);
  // Two downloads, each ended by the 500 before its signature was asked for.
  EXPECT_EQ(urls.size(), 2u);
}

}  // namespace
}  // namespace talvorn
