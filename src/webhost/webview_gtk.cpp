#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "webhost/browser_webkitgtk.h"
#include "webhost/webview_gtk.h"
#include "window_icon.h"

namespace talvorn {
namespace {

class GtkWebView final : public webviewBase {
 public:
  ~GtkWebView() override {
    closeReplies();
    for (auto& e : endSignals_)
      if (e.source) g_source_remove(e.source);
  }

  bool create(const HostOptions& o, std::function<void()> scriptEngineStarted) {
    // The window's placement, its frame, always-on-top and the global hooks are X11's: on a Wayland
    // desktop the window runs through XWayland, where they work as on X.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) return false;
    autofocus_ = o.AutoFocus;
    keepVisible_ = o.KeepVisible;
    browser_.DataPath = o.DataPath;
    browser_.DevToolsEnabled = o.DevToolsEnabled;
    allowSource = o.AllowSource;
    refused = o.Refused;
    browser_.AllowSource = o.AllowSource;
    browser_.OpenOutside = o.OpenOutside;
    browser_.DocumentTrusted = [this] { return documentTrusted(); };
    browser_.DocumentStarted = [this](const std::string& id, const std::string& address, bool local) {
      documentStarted(id, address, local);
    };
    browser_.MessageCallback = [this](const std::string& id, const std::string& text) { message(id, text); };
    browser_.ScriptEngineStarted = std::move(scriptEngineStarted);
    // The end of the session (SIGTERM, SIGHUP) or a terminal's Ctrl+C: GLib turns the signal into
    // an event of the loop, where the program can end in order.
    endRequested_ = o.EndRequested;
    if (endRequested_)
      for (auto& e : endSignals_) {
        e.self = this;
        e.source = g_unix_signal_add(e.signal, onEndSignal, &e);
      }

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(window_);
    gtk_window_set_title(win, o.Title.c_str());
    setIcon(win);
    const int w = o.Width ? static_cast<int>(o.Width) : 640, h = o.Height ? static_cast<int>(o.Height) : 480;
    // The size asked for includes the frame, which is known only once the window manager has framed
    // the window; until then the client area takes the whole size.
    outer_ = {w, h};
    centred_ = o.CenterOnScreen;
    gtk_window_set_default_size(win, w, h);
    if (centred_) centre(win, outer_);
    gtk_widget_add_events(window_, GDK_PROPERTY_CHANGE_MASK);
    g_signal_connect(window_, "property-notify-event", G_CALLBACK(onProperty), this);

    g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(onWindowState), this);
    g_signal_connect(window_, "hide", G_CALLBACK(onHide), this);
    g_signal_connect(window_, "show", G_CALLBACK(onShow), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(onFocusIn), this);

    // Shown when the loop starts, so that what the program sets before (a remembered placement, a
    // start in the tray) is in force when the window manager first sees the window.
    gtk_widget_realize(window_);
    gtk_widget_grab_focus(window_);
    browser_.Embed(win);
    return true;
  }

  void Run() override {
    if (!window_) return;
    if (!hiddenAtStart_) gtk_widget_show(window_);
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
      applyLimits();
      return;
    }
    outerPending_ = false;  // a client size asked for replaces the first outer size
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
    hiddenAtStart_ = false;
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  }

  void Hide() override {
    if (!window_) return;
    if (!running_) hiddenAtStart_ = true;
    gtk_widget_hide(window_);
  }

  void Destroy() override {
    if (window_) gtk_window_close(GTK_WINDOW(window_));
  }

 protected:
  void settle(const settlement& s) override { browser_.Settle(s); }

  // One idle source at a time: GLib never drops a source, so a pending one drains whatever
  // arrives before it runs.
  void wake() override {
    if (!wakePending_.exchange(true)) g_idle_add_full(G_PRIORITY_DEFAULT, onWake, this, nullptr);
  }

 private:
  struct size {
    int x = 0, y = 0;
  };
  struct endSignal {
    int signal;
    const char* name;
    GtkWebView* self = nullptr;
    guint source = 0;
  };

  static gboolean onEndSignal(gpointer p) {
    auto* e = static_cast<endSignal*>(p);
    e->self->endRequested_(e->name);
    return G_SOURCE_CONTINUE;
  }

  struct extents {
    int left = 0, right = 0, top = 0, bottom = 0;
    bool operator==(const extents&) const = default;
  };

  // Minimum and maximum are outer sizes; the hints bound the client area.
  void applyLimits() {
    GdkGeometry g{};
    int mask = 0;
    const int dx = frame_.left + frame_.right, dy = frame_.top + frame_.bottom;
    if (minsz_.x > 0 && minsz_.y > 0) {
      g.min_width = std::max(1, minsz_.x - dx), g.min_height = std::max(1, minsz_.y - dy);
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (maxsz_.x > 0 && maxsz_.y > 0) {
      g.max_width = std::max(1, maxsz_.x - dx), g.max_height = std::max(1, maxsz_.y - dy);
      mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, static_cast<GdkWindowHints>(mask));
  }

  // The window manager announces its frame in _NET_FRAME_EXTENTS, after the window is mapped.
  static gboolean onProperty(GtkWidget* widget, GdkEventProperty* e, gpointer self) {
    if (e->atom == gdk_atom_intern_static_string("_NET_FRAME_EXTENTS"))
      static_cast<GtkWebView*>(self)->framed(widget);
    return FALSE;
  }

  void framed(GtkWidget* widget) {
    GdkWindow* gw = gtk_widget_get_window(widget);
    if (!gw || !gdk_window_is_visible(gw)) return;
    GdkRectangle outer;
    gdk_window_get_frame_extents(gw, &outer);
    int x = 0, y = 0;
    gdk_window_get_origin(gw, &x, &y);
    const int w = gdk_window_get_width(gw), h = gdk_window_get_height(gw);
    extents f{x - outer.x, outer.x + outer.width - x - w, y - outer.y, outer.y + outer.height - y - h};
    if (f.left < 0 || f.right < 0 || f.top < 0 || f.bottom < 0 || (f == frame_ && !outerPending_)) return;
    frame_ = f;
    applyLimits();
    if (!outerPending_) return;
    outerPending_ = false;
    GtkWindow* win = GTK_WINDOW(window_);
    gtk_window_resize(win, std::max(1, outer_.x - f.left - f.right),
                      std::max(1, outer_.y - f.top - f.bottom));
    if (centred_) centre(win, outer_);
  }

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

  // The outer window centred on the primary monitor's work area; a window larger than the area
  // starts above and left of it. With the default gravity the position is the frame's top-left corner.
  static void centre(GtkWindow* win, size outer) {
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    if (!m) m = gdk_display_get_monitor(d, 0);
    if (!m) return;
    GdkRectangle r;
    gdk_monitor_get_workarea(m, &r);
    gtk_window_move(win, r.x + static_cast<int>(std::floor((r.width - outer.x) / 2.0)),
                    r.y + static_cast<int>(std::floor((r.height - outer.y) / 2.0)));
  }

  bool keepVisible() const { return keepVisible_ && keepVisible_(); }

  GtkWidget* window_ = nullptr;
  Browser browser_;
  std::function<bool()> keepVisible_;
  std::function<void(const std::string&)> endRequested_;
  endSignal endSignals_[3] = {{SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}};
  bool autofocus_ = false;
  bool running_ = false;  // inside Run; UI thread only
  bool hiddenAtStart_ = false;
  std::atomic<bool> wakePending_{false};
  size minsz_, maxsz_;  // outer sizes
  size outer_;          // the outer size asked for at creation
  bool centred_ = false;
  bool outerPending_ = true;  // the outer size still waits for the frame's extents
  extents frame_;             // as the window manager last reported them
};

}  // namespace

std::variant<std::unique_ptr<WebView>, hostFailure> GtkHostFactory::create(const HostOptions& options) {
  auto w = std::make_unique<GtkWebView>();
  if (!w->create(options, scriptEngineStarted_)) return hostFailure::noDisplay;
  return std::unique_ptr<WebView>(std::move(w));
}

}  // namespace talvorn
