// The capture tool's child processes under Wine, with a fake tool that echoes, fails, hangs, streams
// or starts a child of its own.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "capture/screen/process_win.h"
#include "fakeffmpeg.h"

namespace talvorn {
namespace {

using namespace std::chrono_literals;

// Only a guard against a test that would hang: far beyond what any of these waits needs.
constexpr auto hangGuard = 20s;

std::unique_ptr<childProcess> start(const std::vector<std::string>& args) {
  auto child = startHiddenProcess(FAKE_FFMPEG_EXE, args);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
  return child.ok() ? std::move(*child) : nullptr;
}

std::string readAll(childProcess& c, bool errors = false) {
  std::string all;
  char buf[4096];
  while (std::size_t n = errors ? c.readErr(buf, sizeof buf) : c.readOut(buf, sizeof buf)) all.append(buf, n);
  return all;
}

std::string readLine(childProcess& c) {
  std::string line;
  char ch;
  while (c.readOut(&ch, 1) == 1 && ch != '\n') line += ch;
  return line;
}

TEST(CaptureProcess, ArgumentsArriveAsGiven) {
  const std::vector<std::string> args = {
      "plain",
      "with space",
      "",
      "quote\"inside",
      "\"",
      "ends in backslash\\",
      "back\\\\slash",
      "\\\\\"mixed\"",
      "tab\tin",
      "a\\b c\\",
      "\\\\server\\share\\",
      "gfxcapture=monitor_idx=1:max_framerate=30:capture_cursor=1,hwdownload,format=bgra,format=nv12[v]",
      "\xc3\xbcnic\xc3\xb8"
      "de \xe2\x9c\x93 \xf0\x9f\x8e\xae"};
  std::vector<std::string> withMode = {"echo"};
  withMode.insert(withMode.end(), args.begin(), args.end());
  auto child = start(withMode);
  ASSERT_TRUE(child);
  const std::string out = readAll(*child);
  std::vector<std::string> got;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\0', at);
    ASSERT_NE(end, std::string::npos);
    got.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(got, args);
  child->wait();
}

TEST(CaptureProcess, ErrorOutputIsItsOwnStream) {
  auto child = start({"fail"});
  ASSERT_TRUE(child);
  auto out = std::async(std::launch::async, [&] { return readAll(*child); });
  EXPECT_EQ(readAll(*child, true), fakeffmpeg::failText);
  ASSERT_EQ(out.wait_for(hangGuard), std::future_status::ready);
  EXPECT_EQ(out.get(), "");
  child->wait();
  child->wait();  // a second wait returns at once
  child->kill();  // and a kill after the end reaches nothing
}

TEST(CaptureProcess, StreamedBytesArriveInOrder) {
  auto child = start({"stream"});
  ASSERT_TRUE(child);
  std::string got;
  char buf[65536];
  while (got.size() < (4u << 20)) {
    const std::size_t n = child->readOut(buf, sizeof buf);
    ASSERT_GT(n, 0u);
    got.append(buf, n);
  }
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(got[i], fakeffmpeg::streamByte(i)) << "at byte " << i;
  // Ended by the destructor while it still writes.
}

TEST(CaptureProcess, KillEndsAHangingChildAndItsStreams) {
  auto child = start({"hang"});
  ASSERT_TRUE(child);
  auto out = std::async(std::launch::async, [&] { return readAll(*child); });
  auto err = std::async(std::launch::async, [&] { return readAll(*child, true); });
  EXPECT_EQ(out.wait_for(300ms), std::future_status::timeout);  // it does hang until killed
  child->kill();
  ASSERT_EQ(out.wait_for(hangGuard), std::future_status::ready);
  ASSERT_EQ(err.wait_for(hangGuard), std::future_status::ready);
  EXPECT_EQ(out.get(), "");
  child->wait();
}

// A handle the program holds as inheritable at the moment of a start (as the pipe ends of another
// child being started on another thread are) must not reach the new child: there it would keep that
// pipe open, and the other child's reader would see no end after the other child failed.
TEST(CaptureProcess, OnlyTheThreeStandardHandlesAreInherited) {
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inheritable, 0));
  auto child = start({"hang"});
  ASSERT_TRUE(child);
  CloseHandle(writeEnd);
  auto end = std::async(std::launch::async, [&] {
    char c;
    DWORD got = 0;
    return ReadFile(readEnd, &c, 1, &got, nullptr) == FALSE && GetLastError() == ERROR_BROKEN_PIPE;
  });
  const bool ended = end.wait_for(hangGuard) == std::future_status::ready;
  child->kill();
  child->wait();  // the child's end goes with it, so the read above is over now in any case
  EXPECT_TRUE(ended) << "the running child holds the pipe open";
  EXPECT_TRUE(end.get());
  CloseHandle(readEnd);
}

TEST(CaptureProcess, AProgramThatCannotStartIsTheSystemsErrorText) {
  auto child = startHiddenProcess("Z:/nonexistent/folder/ffmpeg.exe", {"-version"});
  ASSERT_FALSE(child.ok());
  EXPECT_FALSE(child.error().empty());
  EXPECT_EQ(child.error().find("error "), std::string::npos) << child.error();
}

// The fake starts a child of its own through the same port and is then killed as a crashing program
// would be: its job must take that child along.
TEST(CaptureProcess, ChildrenEndWithTheProgramThatStartedThem) {
  auto helper = start({"spawn"});
  ASSERT_TRUE(helper);
  const std::string pid = readLine(*helper);
  ASSERT_FALSE(pid.empty());
  HANDLE grandchild = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, std::stoul(pid));
  ASSERT_TRUE(grandchild);
  EXPECT_EQ(WaitForSingleObject(grandchild, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  helper->kill();
  helper->wait();
  const DWORD ended = WaitForSingleObject(grandchild, 20000);
  if (ended != WAIT_OBJECT_0) TerminateProcess(grandchild, 1);
  CloseHandle(grandchild);
  EXPECT_EQ(ended, static_cast<DWORD>(WAIT_OBJECT_0)) << "the child outlived the program that started it";
}

}  // namespace
}  // namespace talvorn
