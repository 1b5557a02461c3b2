// Test helper: the host window with its browser on an HTML page shown with SetHtml, reporting on
// stdout what the page and the window go through.
// Usage: webhost_probe [--keep-visible] [--load URL --server ORIGIN] [--silent-keys]
// --load shows URL instead, trusting ORIGIN as the server, with mock capture devices in the browser.
// --silent-keys binds the page's own functions with the signing keys fetched from a loopback server
// of the probe's that never answers, and shows a page that calls the bridge meanwhile; once the
// request waits, a thread times closures handed to Dispatch.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/shell.h"
#include "base/uithread.h"
#include "base/worker.h"
#include "net/googlecerts.h"
#include "page/functions.h"
#include "webhost/trust.h"
#include "webhost/webview_gtk.h"

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

const char* page = R"(<!DOCTYPE html><script>
var echoed = false;
window.chrome.webview.addEventListener("message", function (e) {
  if (!echoed) { echoed = true; tnReport("echo " + JSON.parse(e.data).method); }
});
tnReport("invoke=" + typeof (window.external && window.external.invoke) +
         " webview=" + typeof (window.chrome && window.chrome.webview && window.chrome.webview.postMessage) +
         " bound=" + typeof window.tnReport);
document.addEventListener("visibilitychange", function () { tnReport("visibility " + document.visibilityState); });
</script>)";

const char* keysPage = R"(<!DOCTYPE html><script>
tnGoogleCerts().then(function (v) { tnReport("keys " + JSON.stringify(v)); });
setTimeout(async function () {
  var t0 = performance.now();
  await tnReport("meanwhile");
  tnReport("settled in " + Math.round(performance.now() - t0) + " ms");
}, 300);
</script>)";

GtkWidget* window = nullptr;

struct noShell final : talvorn::Shell {
  void msgBox(const std::string&) override {}
  bool askYesNo(const std::string&, const std::function<bool()>&) override { return false; }
  talvorn::result<> openURL(const std::string&) override { return talvorn::fail("no desktop"); }
};

// A loopback server that accepts one connection and never answers on it. When the connection is
// there, times ten closures handed to Dispatch, 20 ms apart, and prints the longest wait.
class silentServer {
 public:
  explicit silentServer(talvorn::WebView& w) : w_(w) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~silentServer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    pollfd p{listener_, POLLIN, 0};
    while (!stopping() && poll(&p, 1, 100) == 0) {
    }
    if (stopping()) return;
    const int conn = accept(listener_, nullptr, nullptr);
    say("keys request waiting");
    long worst = 0;
    for (int i = 0; i < 10 && !stopping(); ++i) {
      const auto sent = std::chrono::steady_clock::now();
      w_.Dispatch([this] {
        std::lock_guard lock(mu_);
        ran_ = true;
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(20), [this] { return ran_ || stop_; });
      worst = std::max<long>(worst, std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now() - sent)
                                        .count());
      ran_ = false;
      cv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stop_; });
    }
    say("dispatch worst " + std::to_string(worst) + " us");
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stop_; });
    close(conn);
  }
  bool stopping() {
    std::lock_guard lock(mu_);
    return stop_;
  }

  talvorn::WebView& w_;
  int listener_ = -1, port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false, ran_ = false;
  std::thread thread_;
};

gboolean report(bool iconified) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  say(std::string("iconified=") + (iconified ? "1" : "0") +
      " browser-visible=" + (child && gtk_widget_get_visible(child) ? "1" : "0"));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace talvorn;
  markUIThread();
  bool keep = false, silentKeys = false;
  std::string load, server = "http://127.0.0.1:1";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--keep-visible") keep = true;
    if (a == "--load" && i + 1 < argc) load = argv[++i];
    if (a == "--server" && i + 1 < argc) server = argv[++i];
    if (a == "--silent-keys") silentKeys = true;
  }
  HostOptions o;
  o.KeepVisible = [keep] { return keep; };
  o.DataPath = "probe-data";
  o.Title = "probe";
  o.Width = 800, o.Height = 600;
  o.AllowSource = [server](const std::string& a) { return servicePage(a, server); };
  o.Refused = [server](const std::string& a) { (void)trustedPage(a, server); };
  o.OpenOutside = [](const std::string& a) { say("outside " + a); };
  auto made = GtkHostFactory().create(o);
  auto* created = std::get_if<std::unique_ptr<WebView>>(&made);
  std::unique_ptr<WebView> w = created ? std::move(*created) : nullptr;
  if (!w) {
    say("no window");
    return 1;
  }
  if (auto bound = w->Bind("tnReport", [](const std::string& s) { say("page " + s); }); !bound)
    say("bind failed: " + bound.error());
  window = reinterpret_cast<GtkWidget*>(w->Window());
  // An emission hook sees the event even when a handler stops it; the state is read once every
  // handler has run.
  g_signal_add_emission_hook(
      g_signal_lookup("window-state-event", GTK_TYPE_WIDGET), 0,
      +[](GSignalInvocationHint*, guint, const GValue* params, gpointer) -> gboolean {
        if (g_value_get_object(&params[0]) != window) return TRUE;
        auto* e = static_cast<GdkEventWindowState*>(g_value_get_boxed(&params[1]));
        if (!(e->changed_mask & GDK_WINDOW_STATE_ICONIFIED)) return TRUE;
        const bool iconified = e->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
        g_idle_add(
            +[](gpointer on) { return report(GPOINTER_TO_INT(on)); }, GINT_TO_POINTER(iconified));
        return TRUE;
      },
      nullptr, nullptr);
  w->Dispatch([] { say("queued before run"); });
  // Stopped in reverse order, all before the window goes.
  std::optional<silentServer> silent;
  worker waits;
  noShell shell;
  std::atomic<bool> streaming{false};
  textCell currentServer;
  pageContext context{shell, [] { return std::string(); }, streaming, currentServer, nullptr, waits};
  if (silentKeys) {
    silent.emplace(*w);
    context.googleCerts = [port = silent->port()](const std::function<bool()>& cancelled) {
      auto keys = googleCerts("https://127.0.0.1:" + std::to_string(port) + "/", cancelled);
      return keys ? *keys : std::string();
    };
    if (auto bound = bindTable(*w, pageOwnFunctions(context)); !bound) say("bind failed: " + bound.error());
    w->SetHtml(keysPage);
  } else if (load.empty()) {
    w->SetHtml(page);
  } else {
    auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
    webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view), TRUE);
    w->Navigate(load);
  }
  say("run");
  w->Run();
  return 0;
}
