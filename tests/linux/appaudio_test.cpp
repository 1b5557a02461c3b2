// One program's sound from a private PulseAudio server the test starts: only the chosen process tree
// is heard, a stream that starts later is picked up, the server's loss ends the capture.
#include "capture/audio/appaudio_pulse.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/loopback/streams.h"

extern char** environ;

namespace talvorn {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A program in a process group of its own, killed with its group when the object goes.
class child {
 public:
  explicit child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    std::vector<std::string> vars(env);
    for (char** e = environ; *e; ++e) vars.emplace_back(*e);  // the first of a name counts
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& v : vars) envp.push_back(const_cast<char*>(v.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      execvpe(args[0], args.data(), envp.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
  }
  ~child() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A PulseAudio server of the test's own with one null sink, reached at a socket in a private folder.
class soundServer {
 public:
  soundServer() : dir_(fs::temp_directory_path() / ("talvorn-pulse-" + *newToken())) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "server.pa")
        << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << (dir_ / "native").string()
        << "\n"
        << "load-module module-null-sink sink_name=null rate=48000\n"
        << "set-default-sink null\n";
    const std::string home = dir_.string();
    server_ = std::make_unique<child>(
        std::vector<std::string>{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                 "--use-pid-file=no", "--disable-shm=yes",
                                 "--log-target=file:" + home + "/log", "-F", home + "/server.pa"},
        std::vector<std::string>{"HOME=" + home, "XDG_RUNTIME_DIR=" + home, "XDG_CONFIG_HOME=" + home});
    for (int i = 0; i < 200 && !fs::exists(dir_ / "native"); ++i) std::this_thread::sleep_for(50ms);
  }
  ~soundServer() {
    server_.reset();
    fs::remove_all(dir_);
  }
  bool up() const { return fs::exists(dir_ / "native"); }
  std::string address() const { return "unix:" + (dir_ / "native").string(); }
  void kill() { server_->stop(); }
  // How many playback streams the server has.
  int streams() const {
    const std::string cmd = "PULSE_SERVER=" + address() + " pactl list short sink-inputs 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    int lines = 0;
    for (int c; p && (c = fgetc(p)) != EOF;) lines += c == '\n';
    if (p) pclose(p);
    return lines;
  }

 private:
  fs::path dir_;
  std::unique_ptr<child> server_;
};

struct received {
  std::mutex mu;
  std::string pcm;
  std::string ended;
  std::string take() {
    std::lock_guard lock(mu);
    return pcm;
  }
};

// The left channel's samples of 48 kHz stereo s16le from byte `from` to `to`.
std::vector<double> left(const std::string& pcm, std::size_t from, std::size_t to) {
  std::vector<double> out;
  for (std::size_t i = from; i + 4 <= std::min(to, pcm.size()); i += 4)
    out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(
        static_cast<unsigned char>(pcm[i]) | static_cast<unsigned char>(pcm[i + 1]) << 8)));
  return out;
}

// The power of one frequency in the samples (Goertzel).
double power(const std::vector<double>& x, double hz) {
  const double coeff = 2 * std::cos(2 * M_PI * hz / 48000);
  double s1 = 0, s2 = 0;
  for (double v : x) {
    const double s = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

constexpr double bytesPerSecond = 192000;
// A tone of amplitude 800 over one second; the test tones play at 8000.
constexpr double heard = 800.0 * 48000 / 2 * 800.0 * 48000 / 2;

class PulseAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.up()) << "pulseaudio did not start";
    setenv("PULSE_SERVER", server.address().c_str(), 1);
  }
  void TearDown() override { unsetenv("PULSE_SERVER"); }

  std::unique_ptr<child> tone(int hz, int delayMs = 0) {
    return std::make_unique<child>(
        std::vector<std::string>{TALVORN_TONE, std::to_string(hz), std::to_string(delayMs)},
        std::vector<std::string>{"PULSE_SERVER=" + server.address()});
  }
  bool waitStreams(int n) {
    for (int i = 0; i < 100; ++i) {
      if (server.streams() >= n) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Activates and opens a capture of `pid`'s tree; its packets and its end go to `r`.
  result<std::unique_ptr<audioStream>> capture(std::uint32_t pid, received& r) {
    auto done = std::make_shared<std::promise<AppAudioSource::operation>>();
    auto op = source.activate(pid, [done](AppAudioSource::operation o) { done->set_value(o); });
    if (!op) return fail(op.error());
    auto completed = done->get_future();
    if (completed.wait_for(10s) != std::future_status::ready) return fail("no completion");
    EXPECT_EQ(completed.get(), *op);
    audioEvents events;
    events.packet = [&r](std::string p) {
      std::lock_guard lock(r.mu);
      r.pcm += p;
    };
    events.ended = [&r](const std::string& why) {
      std::lock_guard lock(r.mu);
      r.ended = why;
    };
    auto opened = source.open(*op, std::move(events));
    source.release(*op);
    return opened;
  }

  soundServer server;
  PulseAppAudio source;
};

TEST_F(PulseAudio, HearsOnlyTheChosenProcessTreeAt48kHzStereo) {
  auto chosen = tone(440), other = tone(1000);
  ASSERT_TRUE(waitStreams(2));
  received r;
  auto stream = capture(static_cast<std::uint32_t>(chosen->pid()), r);
  ASSERT_TRUE(stream.ok()) << stream.error();
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const std::string pcm = r.take();
  // A lost channel or every other packet halves the amount, a packet sent twice doubles it; a loaded
  // machine holds back the last packets far less (the rate over a long stream is measured by the benchmark).
  EXPECT_GT(static_cast<double>(pcm.size()), 0.6 * seconds * bytesPerSecond);
  EXPECT_LT(static_cast<double>(pcm.size()), 1.5 * seconds * bytesPerSecond);
  EXPECT_EQ(pcm.size() % 4, 0u);
  const auto last = left(pcm, pcm.size() - static_cast<std::size_t>(bytesPerSecond), pcm.size());
  EXPECT_GT(power(last, 440), heard);
  EXPECT_LT(power(last, 1000), power(last, 440) / 1000);

  // Stopped: nothing comes after, while another capture of the same tree goes on getting a quarter
  // second of packets.
  stream->reset();
  const std::size_t atStop = r.take().size();
  received later;
  auto again = capture(static_cast<std::uint32_t>(chosen->pid()), later);
  ASSERT_TRUE(again.ok()) << again.error();
  for (int i = 0; i < 200 && later.take().size() < bytesPerSecond / 4; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(later.take().size(), bytesPerSecond / 4);
  EXPECT_EQ(r.take().size(), atStop);
}

TEST_F(PulseAudio, PicksUpAStreamThatStartsDuringTheCaptureAndSendsSilenceUntilThen) {
  auto late = tone(880, 1200);
  received r;
  auto stream = capture(static_cast<std::uint32_t>(late->pid()), r);
  ASSERT_TRUE(stream.ok()) << stream.error();
  // The tone starts 1.2 s in; on a loaded machine its stream reaches the server later still, so the
  // capture is read until a whole second of it has come (or 10 s, when it never does).
  std::string pcm;
  const auto lastSecond = [&pcm] {
    return left(pcm, pcm.size() - static_cast<std::size_t>(bytesPerSecond), pcm.size());
  };
  for (int i = 0; i < 100 && !(pcm.size() > 2 * bytesPerSecond && power(lastSecond(), 880) > heard); ++i) {
    std::this_thread::sleep_for(100ms);
    pcm += r.take();
  }
  ASSERT_GT(pcm.size(), 2 * bytesPerSecond);
  const auto first = left(pcm, 0, static_cast<std::size_t>(bytesPerSecond / 2));
  EXPECT_EQ(power(first, 880), 0);
  EXPECT_EQ(std::count(pcm.begin(), pcm.begin() + static_cast<long>(bytesPerSecond / 2), '\0'),
            static_cast<long>(bytesPerSecond / 2));
  EXPECT_GT(power(lastSecond(), 880), heard);
}

TEST_F(PulseAudio, ReportsTheServersLossAndAServerThatIsNotThere) {
  auto chosen = tone(440);
  ASSERT_TRUE(waitStreams(1));
  received r;
  auto stream = capture(static_cast<std::uint32_t>(chosen->pid()), r);
  ASSERT_TRUE(stream.ok()) << stream.error();
  server.kill();
  std::string why;
  for (int i = 0; i < 100 && why.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(r.mu);
    why = r.ended;
  }
  EXPECT_EQ(why.rfind("PulseAudio: ", 0), 0u) << why;

  received none;
  auto refused = capture(static_cast<std::uint32_t>(chosen->pid()), none);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("PulseAudio: ", 0), 0u) << refused.error();
}

}  // namespace
}  // namespace talvorn
