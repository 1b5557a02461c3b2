// A key press, injected with XTest, until the page's __tnHotkey runs: the real program on a private
// desktop with the devservice's console page, which reports each callback (the devservice stamps
// its arrival with the monotonic clock). Beside it, the floor: when a plain XInput2 client of this
// process sees the same raw event. The page's figure includes its report's trip over loopback HTTP.
// Usage: bench_keypress [--benchmark_...]   (iterations: 200 presses)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "harness.h"
// After the harness: Xlib's macros (None, Bool) would break gtest's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace talvorn::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Raw key presses as a plain XInput2 client sees them, stamped on arrival.
class rawListener {
 public:
  explicit rawListener(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    int event = 0, error = 0, major = 2, minor = 2;
    XQueryExtension(d_, "XInputExtension", &opcode_, &event, &error);
    XIQueryVersion(d_, &major, &minor);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(d_, DefaultRootWindow(d_), &mask, 1);
    XSync(d_, False);
    thread_ = std::thread([this] {
      while (!stop_) {
        XEvent ev;
        XNextEvent(d_, &ev);
        const auto now = Clock::now();
        if (ev.xcookie.type == GenericEvent && ev.xcookie.extension == opcode_ &&
            ev.xcookie.evtype == XI_RawKeyPress) {
          std::lock_guard lock(mu_);
          seen_.push_back(now);
        }
      }
    });
  }
  ~rawListener() {
    stop_ = true;
    // Wake the listener with one more event of its own kind.
    Display* d = XOpenDisplay(DisplayString(d_));
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Shift_L), True, CurrentTime);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Shift_L), False, CurrentTime);
    XCloseDisplay(d);
    thread_.join();
    XCloseDisplay(d_);
  }
  std::optional<Clock::time_point> last() {
    std::lock_guard lock(mu_);
    if (seen_.empty()) return std::nullopt;
    return seen_.back();
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  Display* d_;
  int opcode_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Clock::time_point> seen_;
  std::thread thread_;
};

double percentile(std::vector<double> v, int p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * p / 100)];
}

void BM_KeyPressToPage(benchmark::State& state) {
  Desktop desktop;
  DevService service;
  ProgramDir program;
  auto app = program.start(desktop, {service.origin()});
  if (service.waitReport("ready", 60s).is_null()) return state.SkipWithError("the page did not load");
  if (!service.call("tnSetHotkeys", json::array({R"({"ptt":"KeyV"})"})).value("ok", false))
    return state.SkipWithError("tnSetHotkeys failed");
  rawListener floor(desktop.display());
  Display* d = XOpenDisplay(desktop.display().c_str());
  const KeyCode v = XKeysymToKeycode(d, XK_v);

  std::vector<double> pageUs, floorUs;
  size_t from = service.reports().size();
  for (auto _ : state) {
    for (bool down : {true, false}) {
      const size_t rawBefore = floor.count();
      const auto t0 = Clock::now();
      XTestFakeKeyEvent(d, v, down ? True : False, CurrentTime);
      XFlush(d);
      json r = service.waitReport("callback", 5s, from);
      if (r.is_null()) return state.SkipWithError("no callback from the page");
      from = r["seq"].get<size_t>() + 1;
      if (!down) continue;
      const auto arrived = Clock::time_point(std::chrono::microseconds(r["receivedUs"].get<std::int64_t>()));
      const double us = std::chrono::duration<double, std::micro>(arrived - t0).count();
      pageUs.push_back(us);
      state.SetIterationTime(us / 1e6);
      for (auto until = Clock::now() + 1s; floor.count() == rawBefore && Clock::now() < until;)
        std::this_thread::yield();
      if (auto seen = floor.last(); seen && floor.count() > rawBefore)
        floorUs.push_back(std::chrono::duration<double, std::micro>(*seen - t0).count());
    }
  }
  XCloseDisplay(d);
  state.counters["page_median_us"] = percentile(pageUs, 50);
  state.counters["page_p99_us"] = percentile(pageUs, 99);
  state.counters["xi2_median_us"] = percentile(floorUs, 50);
  state.counters["xi2_p99_us"] = percentile(floorUs, 99);
}
BENCHMARK(BM_KeyPressToPage)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talvorn::e2e

int main(int argc, char** argv) {
  talvorn::testworld::enter("bench");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
