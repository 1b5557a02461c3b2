// Test helper: the host window with its browser on an HTML page shown with SetHtml, reporting on
// stdout what the page and the window go through.
// Usage: webhost_probe [--keep-visible] [--load URL --server ORIGIN]
// --load shows URL instead, trusting ORIGIN as the server, with mock capture devices in the browser.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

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

GtkWidget* window = nullptr;

gboolean report(bool iconified) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  say(std::string("iconified=") + (iconified ? "1" : "0") +
      " browser-visible=" + (child && gtk_widget_get_visible(child) ? "1" : "0"));
  return G_SOURCE_REMOVE;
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
  HostOptions o;
  o.KeepVisible = [keep] { return keep; };
  o.DataPath = "probe-data";
  o.Title = "probe";
  o.Width = 800, o.Height = 600;
  o.AllowSource = [server](const std::string& a) { return trustedPage(a, server); };
  auto made = GtkHostFactory().create(o);
  auto* created = std::get_if<std::unique_ptr<WebView>>(&made);
  std::unique_ptr<WebView> w = created ? std::move(*created) : nullptr;
  if (!w) {
    say("no window");
    return 1;
  }
  w->Bind("tnReport", [](const std::string& s) { say("page " + s); });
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
  if (load.empty()) {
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
