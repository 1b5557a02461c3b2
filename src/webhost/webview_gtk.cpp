#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <filesystem>
#include <mutex>

#include "net/engine_webkitgtk.h"
#include "webhost/webview.h"

namespace talvorn {
namespace {

class GtkWebView : public WebView {
 public:
  bool create(const HostOptions& o) {
    if (!gtk_init_check(nullptr, nullptr)) return false;
    std::filesystem::path profile = std::filesystem::path(o.DataPath) / "EBWebView";
    std::string data = (profile / "Default").string(), cache = (profile / "Default" / "Cache").string();
    WebKitWebsiteDataManager* dm = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(dm);
    ucm_ = webkit_user_content_manager_new();
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm_, nullptr));

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), o.Title.c_str());
    int w = o.Width ? static_cast<int>(o.Width) : 640, h = o.Height ? static_cast<int>(o.Height) : 480;
    gtk_window_set_default_size(GTK_WINDOW(window_), w, h);
    if (o.CenterOnScreen) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* me = static_cast<GtkWebView*>(self);
                       me->window_ = nullptr;
                       gtk_main_quit();
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    WebKitSettings* s = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(s, o.DevToolsEnabled);
    applyEngine(ctx, dm, s, view_);
    g_object_unref(dm);
    g_object_unref(ctx);
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    return true;
  }

  void Run() override { gtk_main(); }

  void Dispatch(std::function<void()> f) override {
    {
      std::lock_guard lock(m_);
      queue_.push_back(std::move(f));
    }
    g_main_context_invoke(
        nullptr,
        +[](gpointer self) -> gboolean {
          static_cast<GtkWebView*>(self)->drain();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void Eval(const std::string& js) override {
    webkit_web_view_evaluate_javascript(view_, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void Init(const std::string& js) override {
    WebKitUserScript* s =
        webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_, s);
    webkit_user_script_unref(s);
  }

  void Navigate(const std::string& url) override { webkit_web_view_load_uri(view_, url.c_str()); }
  void SetHtml(const std::string& html) override {
    webkit_web_view_load_html(view_, html.c_str(), "about:blank");
  }

  void SetSize(int width, int height, Hint hint) override {
    if (!window_) return;
    GdkGeometry g{};
    if (hint == HintMinimum) {
      g.min_width = width, g.min_height = height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, GDK_HINT_MIN_SIZE);
      return;
    }
    if (hint == HintMaximum) {
      g.max_width = width, g.max_height = height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, GDK_HINT_MAX_SIZE);
      return;
    }
    gtk_window_set_resizable(GTK_WINDOW(window_), hint != HintFixedSize);
    gtk_window_resize(GTK_WINDOW(window_), width, height);
  }

  WindowHandle Window() override { return reinterpret_cast<WindowHandle>(window_); }

  void Destroy() override {
    if (window_) gtk_window_close(GTK_WINDOW(window_));
  }

 private:
  void drain() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(m_);
      batch.swap(queue_);
    }
    for (auto& f : batch) f();
  }

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  std::mutex m_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace

std::unique_ptr<WebView> NewWithOptions(const HostOptions& options) {
  auto w = std::make_unique<GtkWebView>();
  if (!w->create(options)) return nullptr;
  return w;
}

}  // namespace talvorn
