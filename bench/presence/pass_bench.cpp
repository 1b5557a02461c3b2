// The cost of one presence pass: a process list of 500 names looked up in the game table (none a
// game, the most a pass does), the music and idle ports answering at once, and the scripts of the
// first pass; and the walk over this machine's /proc that the Linux list makes.
// Reports the mean and the median.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "presence/presence_linux.h"

namespace {

using namespace talvorn;

class fixedProcesses final : public ProcessList {
 public:
  std::vector<std::string> names;
  std::vector<std::string> executables() override { return names; }
};
class quietClock final : public IdleClock {
 public:
  std::chrono::milliseconds idleFor() override { return std::chrono::milliseconds(1000); }
};
class silentPlayer final : public NowPlaying {
 public:
  std::string nowPlaying() override { return ""; }
};

void BM_PassOver500Processes(benchmark::State& state) {
  auto procs = std::make_unique<fixedProcesses>();
  for (int i = 0; i < 500; ++i) procs->names.push_back("Process Number " + std::to_string(i) + ".EXE");
  size_t scripts = 0;
  presencePass pass(
      {std::move(procs), std::make_unique<quietClock>(), std::make_unique<silentPlayer>()},
      [&scripts](const std::string&) { ++scripts; }, [](const std::string&) {});
  for (auto _ : state) {
    pass.run();
    pass.waited(true);  // every pass sends the activity again, as after a wake
  }
  benchmark::DoNotOptimize(scripts);
}
BENCHMARK(BM_PassOver500Processes)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_ProcWalk(benchmark::State& state) {
  ProcProcesses procs;
  size_t n = 0;
  for (auto _ : state) n = procs.executables().size();
  state.counters["processes"] = static_cast<double>(n);
}
BENCHMARK(BM_ProcWalk)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
