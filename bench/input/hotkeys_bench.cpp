// The cost of matching one input event against 50 bindings, as the hook thread pays it for every key
// and extra-button event of the desktop: the lock, one pass over the bindings and, for a match, the
// script. The platform's key state is a constant here (on X11 it is one round trip to the server).
// Reports the mean and, per call, the median and the 99th percentile.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "input/hotkeys.h"

namespace {

using namespace talvorn;

class steadyKeys final : public KeyState {
 public:
  modifiers held() const override { return {true, false, false}; }
  bool isDown(std::uint32_t, int) const override { return true; }
};

// "ptt" on Space, then 49 press bindings over letters, digits and F-keys with mixed modifiers.
std::string fiftyBindings() {
  std::vector<std::string> keys;
  for (char c = 'A'; c <= 'Z'; ++c) keys.push_back(std::string("Key") + c);
  for (int d = 0; d <= 9; ++d) keys.push_back("Digit" + std::to_string(d));
  for (int f = 1; f <= 13; ++f) keys.push_back("F" + std::to_string(f));
  const char* mods[] = {"", "Ctrl+", "Ctrl+Shift+", "Alt+"};
  std::string text = R"({"ptt":"Space")";
  for (size_t i = 0; i < 49; ++i)
    text += ",\"a" + std::to_string(i) + "\":\"" + mods[i % 4] + keys[i % keys.size()] + "\"";
  return text + "}";
}

void BM_OnInput50Bindings(benchmark::State& state) {
  steadyKeys keys;
  std::vector<std::string> queue;  // stands for the dispatch queue's append
  queue.reserve(1 << 16);
  hotkeyTable table(keys, [&queue](const std::string& action, bool down) {
    if (queue.size() == queue.capacity()) queue.clear();
    queue.push_back(hotkeyScript(action, down));
  });
  table.setHotkeys(fiftyBindings());
  // Presses and releases of bound keys (some match: Ctrl is held), of unbound keys and of ptt.
  const std::uint32_t codes[] = {32, 65, 66, 67, 68, 48, 49, 112, 113, 160, 162, 81, 90, 46, 13, 27};
  std::vector<double> ns;
  ns.reserve(1 << 20);
  size_t i = 0;
  for (auto _ : state) {
    const std::uint32_t vk = codes[i % std::size(codes)];
    const bool down = (i / std::size(codes)) % 2 == 0;
    const auto t0 = std::chrono::steady_clock::now();
    table.onInput(vk, 0, down);
    const auto t1 = std::chrono::steady_clock::now();
    if (ns.size() < ns.capacity()) ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    ++i;
  }
  std::sort(ns.begin(), ns.end());
  if (!ns.empty()) {
    state.counters["median_ns"] = ns[ns.size() / 2];
    state.counters["p99_ns"] = ns[ns.size() * 99 / 100];
  }
}
BENCHMARK(BM_OnInput50Bindings);

}  // namespace

BENCHMARK_MAIN();
