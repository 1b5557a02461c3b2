// One program's sound as the page receives it, against a private PulseAudio server: the time from a
// start to the first PCM bytes at a "/pa" reader, from a stop to the end of that reader's stream, and
// the rate a reader receives over a long stream (per second: median and worst; bytes missing against
// 192,000 a second). Arguments: runs of start and stop (default 20), seconds of the long stream
// (default 60).
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "capture/audio/appaudio.h"
#include "capture/audio/appaudio_pulse.h"

namespace {

using namespace talvorn;
using namespace std::chrono_literals;
using clock_ = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Each child gets a process group of its own, so end can kill it together with any process it
// starts; argv is taken by value because execvp needs writable strings.
pid_t spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// The negative pid signals the whole group made by setpgid in the child.
void end(pid_t pid) {
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Reports one window titled "Tone" owned by the given process; find never finds a window and
// ownProcess is this benchmark's own id.
class oneWindow final : public AudioWindows {
 public:
  explicit oneWindow(std::uint64_t pid) : pid_(pid) {}
  std::vector<audioWindow> windows() override { return {{1, "Tone", pid_, true}}; }
  std::optional<audioWindow> find(std::uint64_t) override { return std::nullopt; }
  std::uint64_t ownProcess() override { return static_cast<std::uint64_t>(getpid()); }

 private:
  std::uint64_t pid_;
};

// start answers through a callback; the promise turns that into a call that blocks until the
// answer arrives.
std::string startAndWait(appAudio& audio) {
  std::promise<std::string> p;
  audio.start("Tone", [&p](std::string a) { p.set_value(std::move(a)); });
  return p.get_future().get();
}

std::string pathOf(const std::string& url) {
  return url.substr(url.find("/pa?"));
}

// For an even count the upper middle is the median: 20 runs give v[10]; worst is the largest.
void report(const char* what, std::vector<double> v, const char* unit) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  std::printf("%-34s median %8.1f %s   worst %8.1f %s   (%zu runs)\n", what, v[v.size() / 2], unit, v.back(),
              unit, v.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  const int longSeconds = argc > 2 ? std::atoi(argv[2]) : 60;

  const fs::path dir = fs::temp_directory_path() / ("talvorn-bench-pulse-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // A private server: anonymous clients on a unix socket in dir, and a 48000 Hz null sink as the
  // default, so the tone plays with no sound hardware.
  std::ofstream(dir / "server.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                                   << (dir / "native").string() << "\n"
                                   << "load-module module-null-sink sink_name=null rate=48000\n"
                                   << "set-default-sink null\n";
  // HOME and XDG_RUNTIME_DIR point into dir, so the server's own files land there.
  setenv("HOME", dir.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  // -n skips the default script and -F loads only server.pa; with exit-idle-time -1 the server
  // never quits when idle.
  const pid_t server = spawn(
      {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
       "--log-target=file:" + (dir / "log").string(), "-F", (dir / "server.pa").string()});
  // Polls for the socket for up to 200 × 50 ms = 10 s, then goes on either way.
  for (int i = 0; i < 200 && !fs::exists(dir / "native"); ++i) std::this_thread::sleep_for(50ms);
  // Set before the tone starts, so both this process and the tone child reach the private server.
  setenv("PULSE_SERVER", ("unix:" + (dir / "native").string()).c_str(), 1);
  const pid_t tone = spawn({TALVORN_TONE, "440"});
  std::this_thread::sleep_for(1s);

  {
    // This scope ends the capture objects before the children are killed; inside it, `server`
    // names the audioServer and hides the pulseaudio pid.
    audioServer server;
    oneWindow windows(static_cast<std::uint64_t>(tone));
    PulseAppAudio source;
    appAudio audio({server, windows, source, [] { return std::string("en"); }, [](const std::string&) {}});

    std::vector<double> first, stop;
    for (int i = 0; i < runs; ++i) {
      const auto t0 = clock_::now();
      const std::string answer = startAndWait(audio);
      // The url is read from the answer's text: `"url":"` is 7 characters long, so the value runs
      // from at + 7 to the next quote; a failed start ends the runs.
      const auto at = answer.find("\"url\":\"");
      if (at == std::string::npos) {
        std::fprintf(stderr, "no start: %s\n", answer.c_str());
        break;
      }
      const std::string url = answer.substr(at + 7, answer.find('"', at + 7) - at - 7);
      std::atomic<bool> got{false};
      clock_::time_point firstAt, endAt;
      // The reader stamps firstAt at the first body piece and endAt when Get returns, that is when
      // the stream ends.
      std::thread reader([&] {
        httplib::Client c("127.0.0.1", server.port());
        c.Get(pathOf(url), [&](const char*, size_t) {
          if (!got.exchange(true)) firstAt = clock_::now();
          return true;
        });
        endAt = clock_::now();
      });
      while (!got) std::this_thread::sleep_for(100us);
      std::this_thread::sleep_for(100ms);
      const auto s0 = clock_::now();
      audio.stop();
      reader.join();
      // Measured from before start, so it covers the answer, the connection and the first PCM.
      first.push_back(std::chrono::duration<double, std::milli>(firstAt - t0).count());
      stop.push_back(std::chrono::duration<double, std::milli>(endAt - s0).count());
    }
    report("start -> first PCM at the reader", first, "ms");
    report("stop -> end of the reader's stream", stop, "ms");

    const std::string answer = startAndWait(audio);
    const auto at = answer.find("\"url\":\"");
    if (at != std::string::npos) {
      const std::string url = answer.substr(at + 7, answer.find('"', at + 7) - at - 7);
      std::atomic<std::uint64_t> bytes{0};
      std::thread reader([&] {
        httplib::Client c("127.0.0.1", server.port());
        c.Get(pathOf(url), [&](const char*, size_t n) {
          bytes += n;
          return true;
        });
      });
      std::vector<double> perSecond;
      const auto t0 = clock_::now();
      std::uint64_t last = 0;
      // sleep_until against t0 keeps the samples on whole seconds even when one wakes late; each
      // entry is the bytes since the last sample.
      for (int s = 1; s <= longSeconds; ++s) {
        std::this_thread::sleep_until(t0 + std::chrono::seconds(s));
        const std::uint64_t now = bytes;
        perSecond.push_back(static_cast<double>(now - last));
        last = now;
      }
      const double seconds = std::chrono::duration<double>(clock_::now() - t0).count();
      audio.stop();
      reader.join();
      // Sorted ascending, so front is the slowest second, the one reported as worst.
      std::sort(perSecond.begin(), perSecond.end());
      std::printf("%-34s median %8.0f B/s   worst %8.0f B/s   over %d s\n", "sustained rate at the reader",
                  perSecond[perSecond.size() / 2], perSecond.front(), longSeconds);
      // Expected bytes are the elapsed seconds times 192,000: 60.02 s expects 11,523,840 bytes.
      std::printf("%-34s %.0f bytes received, %.0f expected (%.2f%%)\n", "over the whole stream",
                  static_cast<double>(last), seconds * 192000,
                  100.0 * static_cast<double>(last) / (seconds * 192000));
    }
  }
  // Kills the tone, then the server, each by process group; here `server` is the pulseaudio pid
  // again.
  end(tone);
  end(server);
  fs::remove_all(dir);
}
