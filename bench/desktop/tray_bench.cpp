// The voice state reaching the desktop's tray host: from `setPicture` / `setTip` on the UI thread to
// the arrival of NewIcon / NewToolTip at a status notifier watcher on another connection of a
// private bus (the hop a real host waits for before it reads the new picture or tooltip).
// Reports, per change, the median and the 99th percentile.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "desktop/tray_linux.h"
#include "tray_fakes.h"

namespace {

using namespace talvorn;
using namespace talvorn::trayfakes;

std::string busAddress;

void pumpUntil(const std::function<bool()>& done) {
  const auto end = clock::now() + 10s;
  while (!done() && clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(1ms);
  }
}

void toHost(benchmark::State& state, const std::function<void(LinuxTray&, size_t)>& change) {
  fakeWatcher watcher(busAddress, true);
  LinuxTray tray(
      desktopEvents{[] {}, [] { return std::vector<menuItem>{}; }, [](menuId) {}, [] { return true; }, {}},
      [](const std::string&) {});
  pumpUntil([&] { return tray.shown(); });
  if (!tray.shown()) return state.SkipWithError("the tray did not register");
  std::vector<double> us;
  size_t i = 0;
  for (auto _ : state) {
    const size_t before = watcher.signalCount();
    const auto t0 = clock::now();
    change(tray, i++);
    clock::time_point at;
    if (!watcher.waitFor([&] { return watcher.signals.size() > before; }))
      return state.SkipWithError("no signal arrived");
    {
      std::lock_guard lock(watcher.mu);
      at = watcher.signals[before].at;
    }
    us.push_back(std::chrono::duration<double, std::micro>(at - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
}

void BM_SetPictureToNewIcon(benchmark::State& state) {
  static const char* const pictures[] = {"mute", "deaf", "base"};
  toHost(state, [](LinuxTray& tray, size_t i) { tray.setPicture(pictures[i % 3]); });
}
BENCHMARK(BM_SetPictureToNewIcon);

void BM_SetTipToNewToolTip(benchmark::State& state) {
  static const char* const tips[] = {"TALVORN — mic muted", "TALVORN — deafened", "TALVORN — in voice"};
  toHost(state, [](LinuxTray& tray, size_t i) { tray.setTip(tips[i % 3]); });
}
BENCHMARK(BM_SetTipToNewToolTip);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  privateBus bus;
  if (bus.address().empty()) {
    fprintf(stderr, "no private bus\n");
    return 1;
  }
  busAddress = bus.address();
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  // No display: the watcher has a host, so the tray never looks for an XEmbed one.
  unsetenv("DISPLAY");
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!session) return 1;
  g_dbus_connection_set_exit_on_close(session, FALSE);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_object_unref(session);
  return 0;
}
