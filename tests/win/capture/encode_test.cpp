// A whole capture start on Windows' ports with the fake tool: the command line it is given, the
// encoders in their order, the stream through "/gc", and no tool process left after the stop.
#include <windows.h>

#include <httplib.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/utf16_win32.h"
#include "capture/screen/capture_win.h"
#include "fakeffmpeg.h"

namespace talvorn {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Tool processes of this Wine server; a test starts them all itself.
int toolsRunning() {
  int n = 0;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e))
    if (_wcsicmp(e.szExeFile, L"ffmpeg.exe") == 0) ++n;
  CloseHandle(snap);
  return n;
}

std::vector<std::vector<std::string>> loggedRuns(const fs::path& log) {
  std::vector<std::vector<std::string>> runs;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> args;
    std::stringstream fields(line);
    for (std::string a; std::getline(fields, a, '\t');) args.push_back(a);
    runs.push_back(args);
  }
  return runs;
}

std::string encoderOf(const std::vector<std::string>& args) {
  const auto cv = std::find(args.begin(), args.end(), "-c:v");
  return cv == args.end() || cv + 1 == args.end() ? "" : *(cv + 1);
}

void waitForNoTool() {
  for (auto end = std::chrono::steady_clock::now() + 20s;
       toolsRunning() > 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
}

// Windows' own ports, with the fake in place of the downloaded tool; every run of it is logged.
class CaptureStartWin : public ::testing::Test {
 protected:
  CaptureStartWin() {
    fs::remove(log);
    SetEnvironmentVariableW(L"TALVORN_FAKE_FFMPEG_LOG", log.wstring().c_str());
  }
  ~CaptureStartWin() override {
    SetEnvironmentVariableW(L"TALVORN_FAKE_FFMPEG_LOG", nullptr);
    SetEnvironmentVariableW(L"TALVORN_FAKE_FFMPEG_MODE", nullptr);
    fs::remove(log);
  }
  toolPlace fakeTool() {
    toolPlace place = ports.tool;
    place.installed = FAKE_FFMPEG_EXE;
    return place;
  }
  captureDeps deps(std::chrono::milliseconds limit) {
    return {server,
            tool,
            *ports.sources,
            ports.start,
            ports.encoders,
            [this](const gcReq& r, const std::string& enc) { return ports.command(r, enc, *ports.sources); },
            [] { return std::string("en"); },
            limit};
  }

  const fs::path log =
      fs::temp_directory_path() / ("talvorn-fake-ffmpeg-" + std::to_string(GetCurrentProcessId()));
  capturePorts ports = windowsCapturePorts(fs::temp_directory_path().string(), [] { return HWND{}; });
  captureServer server;
  toolSupply tool{[](const httpRequest&) -> result<httpResponse> { return fail("offline"); },
                  [] { return ""; }, fakeTool(), nullptr};
};

TEST_F(CaptureStartWin, HardwareEncodersFailAtOnceAndTheSoftwareOneStreams) {
  // Long enough that an attempt which waited for it instead of seeing its tool's end would show.
  constexpr auto limit = 60s;
  screenCapture capture(deps(limit));

  // A screen the system does not have starts no tool.
  const std::string missing = std::to_string(GetSystemMetrics(SM_CMONITORS));
  EXPECT_EQ(nlohmann::json::parse(capture.gcStart(R"({"screen":)" + missing + "}")).value("err", ""),
            "Capture didn't start: there is no screen " + missing);
  EXPECT_FALSE(fs::exists(log)) << "the tool ran";

  const auto began = std::chrono::steady_clock::now();
  const auto answer = nlohmann::json::parse(capture.gcStart(R"({"screen":0})"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, limit) << "an encoder that failed was waited for";
  ASSERT_EQ(answer.value("enc", ""), "libx264") << answer;

  const auto runs = loggedRuns(log);
  ASSERT_EQ(runs.size(), 4u);
  const std::vector<std::string> first = {
      "-hide_banner",
      "-loglevel",
      "error",
      "-init_hw_device",
      "d3d11va=d3d",
      "-filter_hw_device",
      "d3d",
      "-filter_complex",
      "gfxcapture=monitor_idx=0:max_framerate=30:capture_cursor=1,hwdownload,format=bgra,format=nv12[v]",
      "-map",
      "[v]",
      "-r",
      "30",
      "-c:v",
      "h264_nvenc",
      "-preset",
      "p1",
      "-tune",
      "ll",
      "-zerolatency",
      "1",
      "-rc",
      "cbr",
      "-b:v",
      "12000k",
      "-g",
      "60",
      "-bf",
      "0",
      "-bsf:v",
      "h264_metadata=aud=insert",
      "-f",
      "h264",
      "pipe:1"};
  EXPECT_EQ(runs[0], first);
  const std::vector<std::string> order = {"h264_nvenc", "h264_amf", "h264_qsv", "libx264"};
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(encoderOf(runs[i]), order[i]);

  // The stream as the page fetches it: the fake's bytes from the first on.
  const std::string url = answer.value("url", "");
  const std::string prefix = "http://127.0.0.1:" + std::to_string(server.port());
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(20s);
  std::string got;
  client.Get(url.substr(prefix.size()), [&](const char* data, std::size_t n) {
    got.append(data, n);
    return got.size() < (1u << 20);
  });
  ASSERT_GE(got.size(), 1u << 20);
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(got[i], fakeffmpeg::streamByte(i)) << "at byte " << i;
  EXPECT_EQ(toolsRunning(), 1);

  capture.gcStop();
  waitForNoTool();
  EXPECT_EQ(toolsRunning(), 0) << "the stopped tool is still running";
}

// Every encoder fails, at once or by writing nothing until the time limit: the answer carries the
// last one's error output, its end cut at a character, and no tool is left running.
TEST_F(CaptureStartWin, NoEncoderStreams) {
  // A silent tool may be killed before it got to log its run, so only the failing ones are counted.
  const struct {
    const wchar_t* mode;
    std::chrono::milliseconds limit;
    std::string err;
    bool logged;
  } cases[] = {
      {L"fail", 60s, "Capture didn't start: " + std::string(299, 'y'), true},
      {L"hang", 300ms, "Capture didn't start: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.mode));
    fs::remove(log);
    SetEnvironmentVariableW(L"TALVORN_FAKE_FFMPEG_MODE", c.mode);
    screenCapture capture(deps(c.limit));
    const auto answer = nlohmann::json::parse(capture.gcStart(R"({"screen":0})"));
    EXPECT_EQ(answer.value("err", ""), c.err) << answer;
    if (c.logged) {
      const auto runs = loggedRuns(log);
      ASSERT_EQ(runs.size(), 4u);
      EXPECT_EQ(encoderOf(runs[3]), "libx264");
    }
    EXPECT_EQ(toolsRunning(), 0) << "a failed attempt was left running";
  }
}

}  // namespace
}  // namespace talvorn
