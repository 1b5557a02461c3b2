// The script bridge against a bare WebKitGTK script-message handler, in one run under its own Xvfb:
// sequential round trips (timed here, between consecutive arrivals of the page's calls) and the
// throughput of a burst of calls. Usage: bench_bridge [calls per round] [rounds]
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/uithread.h"
#include "webhost/trust.h"
#include "webhost/webview_gtk.h"

namespace {

using clk = std::chrono::steady_clock;
using namespace talvorn;

// ---- Xvfb of our own -----------------------------------------------------------------------------

pid_t xvfb = -1;

// The first free display of :72 to :79; Xvfb writes its number to the pipe once it accepts clients.
bool startXvfb() {
  // Tries displays :72 to :79 in turn; a lock file under /tmp marks a display that is already
  // taken, so that number is skipped without forking.
  for (int n = 72; n <= 79; ++n) {
    if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
    int fds[2];
    if (pipe(fds) != 0) return false;
    const std::string display = ":" + std::to_string(n), fd = std::to_string(fds[1]);
    // The child closes the read end and passes the write end's descriptor number to -displayfd, so
    // Xvfb writes its display number there once it accepts clients; _exit(127) is reached only if
    // execlp fails.
    xvfb = fork();
    if (xvfb == 0) {
      close(fds[0]);
      execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24",
             "-nolisten", "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string got;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') got += c;
    close(fds[0]);
    // The display is used only if Xvfb reports the number it was asked for; otherwise the child is
    // reaped and the next number is tried.
    if (got == std::to_string(n)) {
      setenv("DISPLAY", display.c_str(), 1);
      return true;
    }
    waitpid(xvfb, nullptr, 0);
  }
  return false;
}

void stopXvfb() {
  // xvfb stays -1 when no server was started, and kill with -1 would signal every process this one
  // may signal, so non-positive values return early.
  if (xvfb <= 0) return;
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
}

// ---- What the driver thread waits for --------------------------------------------------------------

std::mutex mu;
std::condition_variable cv;
// Arrival times of every call in the current run, pushed on the UI thread and cleared by the
// driver before each run.
std::vector<clk::time_point> stamps;
int signals = 0;  // ready and done reports of both pages

void stamp() {
  std::lock_guard lock(mu);
  stamps.push_back(clk::now());
}
void signal() {
  std::lock_guard lock(mu);
  ++signals;
  cv.notify_all();
}
// The count is cumulative and never reset, so callers pass the running total they expect, not a
// delta.
void waitSignals(int n) {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return signals >= n; });
}

// ---- The bare handler: takes the message, answers at once ------------------------------------------

WebKitWebView* bare = nullptr;

// A message starting with 'c' is a call: stamp it, then answer by running the oldest resolver in
// window._q, so the page's promises settle in the order they were posted; "ready" and "done" only
// count as signals.
void onBare(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer) {
  // jsc_value_to_string returns a new string, released with g_free at the end.
  char* s = jsc_value_to_string(webkit_javascript_result_get_js_value(r));
  if (s[0] == 'c') {
    stamp();
    webkit_web_view_evaluate_javascript(bare, "window._q.shift()()", -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  } else {
    signal();
  }
  g_free(s);
}

// seq awaits one call at a time, burst posts all n before awaiting any, and both post "done" at
// the end; "ready" on load is this page's first signal.
const char* barePage = R"(<!DOCTYPE html><script>
window._q = [];
const h = window.webkit.messageHandlers.bare;
function call() { return new Promise(r => { window._q.push(r); h.postMessage("c"); }); }
async function seq(n) { for (let i = 0; i < n; i++) await call(); h.postMessage("done"); }
async function burst(n) { const p = []; for (let i = 0; i < n; i++) p.push(call()); await Promise.all(p); h.postMessage("done"); }
h.postMessage("ready");
</script>)";

// The same seq and burst over the bound tnNop and tnDone; the tnDone run at load is this page's
// ready signal.
const char* bridgePage = R"(<!DOCTYPE html><script>
async function seq(n) { for (let i = 0; i < n; i++) await tnNop(); tnDone(); }
async function burst(n) { const p = []; for (let i = 0; i < n; i++) p.push(tnNop()); await Promise.all(p); tnDone(); }
tnDone();
</script>)";

struct result {
  // A seq run of n calls adds n - 1 gaps here.
  std::vector<double> rtt;       // microseconds between consecutive calls
  std::vector<double> roundRtt;  // the median of each round
  std::vector<double> rate;      // calls per second of each burst
};

// v is taken by value, so sorting leaves the caller's vector as it was; the index is p times the
// size, floored and clamped to the last: 199 gaps at p 0.99 give index 197, at 0.5 index 99.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  // The UI loop is run from this same thread by w->Run, and every view call is dispatched onto it.
  talvorn::markUIThread();
  const int calls = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 41;
  if (!startXvfb()) {
    std::fprintf(stderr, "bench_bridge: cannot start Xvfb\n");
    return 1;
  }
  // A directory named by this process id, removed once the run is over.
  const auto data = std::filesystem::temp_directory_path() / ("bench-bridge-" + std::to_string(getpid()));

  HostOptions o;
  o.DataPath = data.string();
  o.Title = "bench";
  o.Width = 400, o.Height = 300;
  o.AllowSource = [](const std::string& a) { return trustedPage(a, "http://127.0.0.1:1"); };
  auto made = GtkHostFactory().create(o);
  // create returns a variant; anything but a WebView leaves w null and ends the run.
  auto* created = std::get_if<std::unique_ptr<WebView>>(&made);
  std::unique_ptr<WebView> w = created ? std::move(*created) : nullptr;
  if (!w) {
    std::fprintf(stderr, "bench_bridge: no window\n");
    stopXvfb();
    return 1;
  }
  // tnNop stamps on arrival exactly as onBare does, so both handlers are timed between the same
  // kind of event.
  w->Bind("tnNop", [] { stamp(); });
  w->Bind("tnDone", [] { signal(); });
  w->SetHtml(bridgePage);

  // The "bare" handler is connected and registered before the page loads, so
  // window.webkit.messageHandlers.bare exists when barePage's script runs; its view gets an
  // ephemeral context of its own.
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-received::bare", G_CALLBACK(onBare), nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, "bare");
  WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
  bare = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  GtkWidget* bareWin = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(bareWin), 400, 300);
  gtk_container_add(GTK_CONTAINER(bareWin), GTK_WIDGET(bare));
  gtk_widget_show_all(bareWin);
  webkit_web_view_load_html(bare, barePage, "about:blank");

  result bridge, plain;
  // The driver never touches a view directly: it hands work to the UI thread with w->Dispatch and
  // blocks only on the condition variable.
  std::thread driver([&] {
    // Waits for both pages' ready signals before the first run; expected then grows by one per
    // run, for its single "done".
    waitSignals(2);
    int expected = 2;
    auto run = [&](bool viaBridge, const std::string& fn, result& into) {
      {
        std::lock_guard lock(mu);
        stamps.clear();
      }
      const std::string js = fn + "(" + std::to_string(calls) + ")";
      // t0 is taken before the dispatch, so a burst's rate includes the hop to the UI thread and
      // the final "done" report.
      const auto t0 = clk::now();
      w->Dispatch([&, viaBridge, js] {
        if (viaBridge)
          w->Eval(js);
        else
          webkit_web_view_evaluate_javascript(bare, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                              nullptr);
      });
      waitSignals(++expected);
      const auto t1 = clk::now();
      std::lock_guard lock(mu);
      // With the default 200 calls a seq run gives 199 gaps, all pooled into rtt, and their median
      // becomes this round's entry in roundRtt.
      if (fn == "seq") {
        std::vector<double> round;
        for (size_t i = 1; i < stamps.size(); ++i)
          round.push_back(std::chrono::duration<double, std::micro>(stamps[i] - stamps[i - 1]).count());
        into.rtt.insert(into.rtt.end(), round.begin(), round.end());
        into.roundRtt.push_back(percentile(round, 0.5));
      } else {
        // For example, 200 calls in 0.01 s give 20,000 calls a second.
        into.rate.push_back(calls / std::chrono::duration<double>(t1 - t0).count());
      }
    };
    result warm;  // the first round only warms up
    // Each round runs bridge then bare handler for seq and again for burst, so both meet the same
    // conditions; round 0 feeds only warm.
    for (int r = 0; r < rounds; ++r) {
      result& sinkB = r == 0 ? warm : bridge;
      result& sinkP = r == 0 ? warm : plain;
      run(true, "seq", sinkB);
      run(false, "seq", sinkP);
      run(true, "burst", sinkB);
      run(false, "burst", sinkP);
    }
    // Once the last round is done, both windows are torn down on the UI thread.
    w->Dispatch([&] {
      gtk_widget_destroy(bareWin);
      w->Destroy();
    });
  });
  // Every handler, bound function and dispatched lambda runs inside this call while the driver
  // thread blocks.
  w->Run();
  driver.join();
  stopXvfb();
  std::filesystem::remove_all(data);

  // Rounds alternate between the two, so a ratio per round cancels most of the machine's drift.
  std::vector<double> rttRatio, rateRatio;
  // Entry i of each vector comes from the same round; both ratios put the bridge's time over the
  // bare handler's, so above 1 means the bridge is slower.
  for (size_t i = 0; i < bridge.roundRtt.size(); ++i) {
    rttRatio.push_back(bridge.roundRtt[i] / plain.roundRtt[i]);
    rateRatio.push_back(plain.rate[i] / bridge.rate[i]);
  }
  std::printf("sequential round trip (us)   bridge p50 %.1f p99 %.1f   bare handler p50 %.1f p99 %.1f\n",
              percentile(bridge.rtt, 0.5), percentile(bridge.rtt, 0.99), percentile(plain.rtt, 0.5),
              percentile(plain.rtt, 0.99));
  std::printf("burst throughput (calls/s)   bridge %.0f   bare handler %.0f\n", percentile(bridge.rate, 0.5),
              percentile(plain.rate, 0.5));
  std::printf(
      "bridge / bare, median over %zu rounds: round trip %.3f, time per call in a burst %.3f (goal <= 1.1)\n",
      rttRatio.size(), percentile(rttRatio, 0.5), percentile(rateRatio, 0.5));
  return 0;
}
