// A link opened while the program runs: the time from starting the second instance that carries it to
// the running program's page receiving it (its __tnDeepLink reporting to the devservice), median of
// the runs. The second instance ends after the hand-off; one unmeasured warm-up run comes first.
// Usage: bench_link_handoff [RUNS]   (default 9)
#include <algorithm>
#include <cstdio>

#include "harness.h"

namespace talvorn::e2e {
namespace {

int run(int runs) {
  Desktop desktop;
  DevService svc;
  ProgramDir program;
  std::unique_ptr<Process> first = program.start(desktop, {svc.origin()});
  if (svc.waitReport("ready", 60s).is_null()) {
    std::fprintf(stderr, "link handoff: the page did not report ready\n%s\n", program.log().c_str());
    return 1;
  }
  json hook = svc.eval(
      "window.__tnDeepLink = function (l) { fetch('/__test/report', {method: 'POST',"
      "  body: JSON.stringify({kind: 'link', link: l})}); }; true");
  if (hook.value("value", json()) != true) return 1;

  std::vector<double> ms;
  for (int i = -1; i < runs; ++i) {
    const std::string link = "talvorn://invite/" + std::to_string(i + 1);
    const size_t from = svc.reports().size();
    const auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<Process> second = program.start(desktop, {link});
    json got = svc.waitReport("link", 30s, from);
    (void)second->wait(10s);
    if (got.is_null() || got.value("link", "") != link) {
      std::fprintf(stderr, "link handoff: the page did not receive %s\n", link.c_str());
      return 1;
    }
    const auto receivedUs = std::chrono::microseconds(got["receivedUs"].get<std::int64_t>());
    const double took = std::chrono::duration<double, std::milli>(receivedUs - t0.time_since_epoch()).count();
    std::printf("run %2d  %7.1f ms%s\n", i + 1, took, i < 0 ? "   (warm-up, not counted)" : "");
    if (i >= 0) ms.push_back(took);
  }
  std::sort(ms.begin(), ms.end());
  const size_t n = ms.size();
  std::printf("second start to the link in the page: median %.1f ms over %zu runs\n",
              n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2, n);
  return 0;
}

}  // namespace
}  // namespace talvorn::e2e

int main(int argc, char** argv) {
  talvorn::testworld::enter("bench");
  return talvorn::e2e::run(argc > 1 ? std::max(1, std::atoi(argv[1])) : 9);
}
