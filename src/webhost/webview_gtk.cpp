#include <gtk/gtk.h>

#include <atomic>
#include <cmath>

#include "webhost/browser_webkitgtk.h"
#include "webhost/webview_gtk.h"
#include "window_icon.h"

namespace talvorn {
namespace {

class GtkWebView final : public webviewBase {
 public:
  ~GtkWebView() override { closeReplies(); }

  bool create(const HostOptions& o) {
    if (!gtk_init_check(nullptr, nullptr)) return false;
    autofocus_ = o.AutoFocus;
    keepVisible_ = o.KeepVisible;
    browser_.DataPath = o.DataPath;
    browser_.DevToolsEnabled = o.DevToolsEnabled;
    browser_.AllowSource = o.AllowSource;
    browser_.MessageCallback = [this](const std::string& text) { msgcb(text); };

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(window_);
    gtk_window_set_title(win, o.Title.c_str());
    setIcon(win);
    const int w = o.Width ? static_cast<int>(o.Width) : 640, h = o.Height ? static_cast<int>(o.Height) : 480;
    gtk_window_set_default_size(win, w, h);
    if (o.CenterOnScreen) centre(win, w, h);

    g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(onWindowState), this);
    g_signal_connect(window_, "hide", G_CALLBACK(onHide), this);
    g_signal_connect(window_, "show", G_CALLBACK(onShow), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(onFocusIn), this);

    gtk_widget_show(window_);
    gtk_widget_grab_focus(window_);
    browser_.Embed(win);
    return true;
  }

  void Run() override {
    if (!window_) return;
    running_ = true;
    wake();  // what was queued before the loop ran
    gtk_main();
    running_ = false;
  }

  void Eval(const std::string& js) override { browser_.Eval(js); }
  void Init(const std::string& js) override { browser_.Init(js); }
  void Navigate(const std::string& url) override { browser_.Navigate(url); }
  void SetHtml(const std::string& html) override { browser_.NavigateToString(html); }

  void SetSize(int width, int height, Hint hint) override {
    if (!window_) return;
    GtkWindow* win = GTK_WINDOW(window_);
    gtk_window_set_resizable(win, hint != HintFixedSize);
    if (hint == HintMaximum || hint == HintMinimum) {
      (hint == HintMaximum ? maxsz_ : minsz_) = {width, height};
      GdkGeometry g{};
      int mask = 0;
      if (minsz_.x > 0 && minsz_.y > 0) {
        g.min_width = minsz_.x, g.min_height = minsz_.y;
        mask |= GDK_HINT_MIN_SIZE;
      }
      if (maxsz_.x > 0 && maxsz_.y > 0) {
        g.max_width = maxsz_.x, g.max_height = maxsz_.y;
        mask |= GDK_HINT_MAX_SIZE;
      }
      gtk_window_set_geometry_hints(win, nullptr, &g, static_cast<GdkWindowHints>(mask));
      return;
    }
    // A window that is not resizable takes its size from its request.
    if (hint == HintFixedSize)
      gtk_widget_set_size_request(window_, width, height);
    else
      gtk_widget_set_size_request(window_, -1, -1);
    gtk_window_resize(win, width, height);
  }

  WindowHandle Window() override { return reinterpret_cast<WindowHandle>(window_); }

  void Show() override {
    if (!window_) return;
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  }

  void Hide() override {
    if (window_) gtk_widget_hide(window_);
  }

  void Destroy() override {
    if (window_) gtk_window_close(GTK_WINDOW(window_));
  }

 protected:
  void settle(const settlement& s) override { browser_.Settle(s.id, s.resolved, s.value); }

  // One idle source at a time: GLib never drops a source, so a pending one drains whatever
  // arrives before it runs.
  void wake() override {
    if (!wakePending_.exchange(true)) g_idle_add_full(G_PRIORITY_DEFAULT, onWake, this, nullptr);
  }

 private:
  struct size {
    int x = 0, y = 0;
  };

  static gboolean onWake(gpointer self) {
    auto* me = static_cast<GtkWebView*>(self);
    me->wakePending_ = false;
    if (me->running_) me->drain();  // before Run, the queue waits for Run's own wake-up
    return G_SOURCE_REMOVE;
  }

  static void onDestroy(GtkWidget*, gpointer self) {
    static_cast<GtkWebView*>(self)->window_ = nullptr;
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  // The browser engine watches this signal too and treats its page as hidden while the window is
  // minimised. A page kept visible must not learn of the minimising, so the event stops here; only
  // when it changes nothing but that, since the window's own handler tracks maximised and full screen.
  static gboolean onWindowState(GtkWidget*, GdkEventWindowState* e, gpointer self) {
    auto* me = static_cast<GtkWebView*>(self);
    if (!(e->changed_mask & GDK_WINDOW_STATE_ICONIFIED)) return FALSE;
    if (!(e->new_window_state & GDK_WINDOW_STATE_ICONIFIED)) {
      me->browser_.Show();
      return FALSE;
    }
    if (!me->keepVisible()) {
      me->browser_.Hide();
      return FALSE;
    }
    return (e->changed_mask & ~(GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_FOCUSED)) == 0;
  }

  static void onHide(GtkWidget*, gpointer self) {
    auto* me = static_cast<GtkWebView*>(self);
    if (!me->keepVisible()) me->browser_.Hide();
  }
  static void onShow(GtkWidget*, gpointer self) { static_cast<GtkWebView*>(self)->browser_.Show(); }

  static gboolean onFocusIn(GtkWidget*, GdkEvent*, gpointer self) {
    auto* me = static_cast<GtkWebView*>(self);
    if (me->autofocus_) me->browser_.Focus();
    return FALSE;
  }

  static void setIcon(GtkWindow* win) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return;
    if (gdk_pixbuf_loader_write(loader, windowIconPng, sizeof windowIconPng, nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(win, icon);
    }
    g_object_unref(loader);
  }

  // Centred on the primary monitor; a window larger than the monitor starts above and left of it.
  static void centre(GtkWindow* win, int w, int h) {
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    if (!m) m = gdk_display_get_monitor(d, 0);
    if (!m) return;
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    gtk_window_move(win, r.x + static_cast<int>(std::floor((r.width - w) / 2.0)),
                    r.y + static_cast<int>(std::floor((r.height - h) / 2.0)));
  }

  bool keepVisible() const { return keepVisible_ && keepVisible_(); }

  GtkWidget* window_ = nullptr;
  Browser browser_;
  std::function<bool()> keepVisible_;
  bool autofocus_ = false;
  bool running_ = false;  // inside Run; UI thread only
  std::atomic<bool> wakePending_{false};
  size minsz_, maxsz_;
};

}  // namespace

std::variant<std::unique_ptr<WebView>, hostFailure> GtkHostFactory::create(const HostOptions& options) {
  auto w = std::make_unique<GtkWebView>();
  if (!w->create(options)) return hostFailure::noDisplay;
  return std::unique_ptr<WebView>(std::move(w));
}

}  // namespace talvorn
