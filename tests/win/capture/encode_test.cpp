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

#include "capture/capture_win.h"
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

TEST(CaptureStartWin, HardwareEncodersFailAtOnceAndTheSoftwareOneStreams) {
  const fs::path log =
      fs::temp_directory_path() / ("talvorn-fake-ffmpeg-" + std::to_string(GetCurrentProcessId()));
  fs::remove(log);
  SetEnvironmentVariableW(L"TALVORN_FAKE_FFMPEG_LOG", log.wstring().c_str());

  capturePorts ports = windowsCapturePorts(fs::temp_directory_path().string(), [] { return HWND{}; });
  captureServer server;
  toolPlace place = ports.tool;
  place.installed = FAKE_FFMPEG_EXE;  // in place of the downloaded tool
  toolSupply tool([](const httpRequest&) -> result<httpResponse> { return fail("offline"); },
                  [] { return ""; }, place);
  // Long enough that an attempt which waited for it instead of seeing its tool's end would show.
  constexpr auto limit = 60s;
  screenCapture capture(
      {server, tool, ports.start, ports.encoders,
       [&](const gcReq& r, const std::string& enc) { return ports.command(r, enc, *ports.sources); },
       [] { return std::string("en"); }, limit});

  const auto began = std::chrono::steady_clock::now();
  const auto answer = nlohmann::json::parse(capture.gcStart(R"({"screen":1})"));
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
      "gfxcapture=monitor_idx=1:max_framerate=30:capture_cursor=1,hwdownload,format=bgra,format=nv12[v]",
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
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto cv = std::find(runs[i].begin(), runs[i].end(), "-c:v");
    ASSERT_NE(cv, runs[i].end());
    EXPECT_EQ(*(cv + 1), order[i]);
  }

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
  for (auto end = std::chrono::steady_clock::now() + 20s;
       toolsRunning() > 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(toolsRunning(), 0) << "the stopped tool is still running";
  SetEnvironmentVariableW(L"TALVORN_FAKE_FFMPEG_LOG", nullptr);
  fs::remove(log);
}

}  // namespace
}  // namespace talvorn
