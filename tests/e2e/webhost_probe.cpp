// Test helper: the host window with its browser on an HTML page shown with SetHtml, reporting on
// stdout what the page and the window go through.
// Usage: webhost_probe [--keep-visible] [--load URL --server ORIGIN]
// --load shows URL instead, trusting ORIGIN as the server, with mock capture devices in the browser.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "webhost/trust.h"
#include "webhost/webview.h"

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

bool browserVisible(GtkWidget* window) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  return child && gtk_widget_get_visible(child);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace talvorn;
  bool keep = false;
  std::string load, server = "http://127.0.0.1:1";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--keep-visible") keep = true;
    if (a == "--load" && i + 1 < argc) load = argv[++i];
    if (a == "--server" && i + 1 < argc) server = argv[++i];
  }
  KeepVisible = [keep] { return keep; };
  HostOptions o;
  o.DataPath = "probe-data";
  o.Title = "probe";
  o.Width = 800, o.Height = 600;
  o.AllowSource = [server](const std::string& a) { return trustedPage(a, server); };
  std::unique_ptr<WebView> w = NewWithOptions(o);
  if (!w) {
    say("no window");
    return 1;
  }
  w->Bind("tnReport", [](const std::string& s) { say("page " + s); });
  auto* win = reinterpret_cast<GtkWidget*>(w->Window());
  g_signal_connect_after(
      win, "window-state-event", G_CALLBACK(+[](GtkWidget* win, GdkEventWindowState* e, gpointer) {
        if (!(e->changed_mask & GDK_WINDOW_STATE_ICONIFIED)) return FALSE;
        say(std::string("iconified=") + (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED ? "1" : "0") +
            " browser-visible=" + (browserVisible(win) ? "1" : "0"));
        return FALSE;
      }),
      nullptr);
  w->Dispatch([] { say("queued before run"); });
  if (load.empty()) {
    w->SetHtml(page);
  } else {
    auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(win)));
    webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view), TRUE);
    w->Navigate(load);
  }
  say("run");
  w->Run();
  return 0;
}
