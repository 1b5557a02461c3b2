// Test helper: the host window with its browser on an HTML page shown with SetHtml, reporting on
// stdout what the page and the window go through. Usage: webhost_probe [--keep-visible]
#include <gtk/gtk.h>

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
  const bool keep = argc > 1 && std::string(argv[1]) == "--keep-visible";
  KeepVisible = [keep] { return keep; };
  HostOptions o;
  o.DataPath = "probe-data";
  o.Title = "probe";
  o.Width = 800, o.Height = 600;
  o.AllowSource = [](const std::string& a) { return trustedPage(a, "http://127.0.0.1:1"); };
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
  w->SetHtml(page);
  say("run");
  w->Run();
  return 0;
}
