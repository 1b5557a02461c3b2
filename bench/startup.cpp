// Start-up cost of the program against a bare WebKitGTK program, measured in the same run on one
// private desktop with one devservice: the time from process start to the page's ready report, and
// the resident memory of the process itself (not its browser processes) one second after ready.
// Both load the devservice's console page, which reports ready the same way in both. Runs alternate
// between the two; one unmeasured warm-up run of each comes first.
// Usage: bench_startup [RUNS]   (default 7)
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "harness.h"

namespace talvorn::e2e {
namespace {

struct sample {
  double readyMs = 0;
  double rssMiB = 0;
};

double rssMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Starts one run with `start`, waits for its ready report and measures it; nothing on failure.
template <class Start>
std::optional<sample> measure(DevService& svc, Start start) {
  size_t from = svc.reports().size();
  auto t0 = std::chrono::steady_clock::now();
  std::unique_ptr<Process> p = start();
  json ready = svc.waitReport("ready", 60s, from);
  if (ready.is_null()) return std::nullopt;
  auto receivedUs = std::chrono::microseconds(ready["receivedUs"].get<std::int64_t>());
  sample s;
  s.readyMs = std::chrono::duration<double, std::milli>(receivedUs - t0.time_since_epoch()).count();
  std::this_thread::sleep_for(1s);
  s.rssMiB = rssMiB(p->pid());
  p->kill();
  return s;
}

int run(int runs) {
  Desktop desktop;
  DevService svc;
  ProgramDir program;
  TempDir bareProfile("talvorn-bare");
  auto startProgram = [&] { return program.start(desktop, {svc.origin()}); };
  auto startBare = [&] {
    return std::make_unique<Process>(
        spawnOptions({TALVORN_BENCH_BARE, svc.origin(), bareProfile.path().string()},
                     bareProfile.path() / "output.txt", -1, desktop.env()));
  };

  std::vector<double> progMs, progRss, bareMs, bareRss;
  for (int i = -1; i < runs; ++i) {
    auto a = measure(svc, startProgram);
    auto b = measure(svc, startBare);
    if (!a || !b) {
      std::fprintf(stderr, "startup: no ready report from the %s\n",
                   !a ? "program" : "bare WebKitGTK program");
      if (!a) std::fprintf(stderr, "%s\n", program.log().c_str());
      return 1;
    }
    std::printf("run %2d  program %7.1f ms %6.1f MiB   bare %7.1f ms %6.1f MiB%s\n", i + 1, a->readyMs,
                a->rssMiB, b->readyMs, b->rssMiB, i < 0 ? "   (warm-up, not counted)" : "");
    if (i < 0) continue;
    progMs.push_back(a->readyMs);
    progRss.push_back(a->rssMiB);
    bareMs.push_back(b->readyMs);
    bareRss.push_back(b->rssMiB);
  }
  double tp = median(progMs), tb = median(bareMs), rp = median(progRss), rb = median(bareRss);
  std::printf("\nmedians over %d runs\n", runs);
  std::printf("  start to ready: program %.1f ms, bare %.1f ms, ratio %.2f (goal <= 1.20)\n", tp, tb,
              tp / tb);
  std::printf("  own RSS:        program %.1f MiB, bare %.1f MiB, ratio %.2f (goal <= 1.10)\n", rp, rb,
              rp / rb);
  return 0;
}

}  // namespace
}  // namespace talvorn::e2e

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  talvorn::testworld::enter("bench");
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  try {
    return talvorn::e2e::run(runs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "startup: %s\n", e.what());
    return 1;
  }
}
