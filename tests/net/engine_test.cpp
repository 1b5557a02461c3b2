// The engine settings of the Linux browser against a real WebKitGTK view on a private X display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "base/settings.h"
#include "harness.h"
#include "net/engine_webkitgtk.h"

extern char** environ;

namespace talvorn {
namespace {

using namespace nettest;

// Xvfb on a display it picks itself (-displayfd), ended with the test program.
class display : public ::testing::Environment {
 public:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t acts;
    posix_spawn_file_actions_init(&acts);
    posix_spawn_file_actions_adddup2(&acts, fds[1], 3);
    posix_spawn_file_actions_addopen(&acts, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"Xvfb",    "-displayfd", "3",          "-nolisten", "tcp",
                          "-screen", "0",          "800x600x24", nullptr};
    ASSERT_EQ(posix_spawnp(&pid_, "Xvfb", &acts, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&acts);
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    setenv("DISPLAY", (":" + number).c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};
const auto* registered = ::testing::AddGlobalTestEnvironment(new display);

// A plain HTTP server that tells which address a request came from.
class peerServer {
 public:
  peerServer() {
    svr_.Get("/", [this](const httplib::Request& rq, httplib::Response& r) {
      std::lock_guard lock(mu_);
      peer_ = rq.remote_addr;
      r.set_header("Connection", "close");  // a kept-alive connection would hold up the server's stop
      r.set_content("<p>ok</p>", "text/html");
    });
    port = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    waitForPort(port);
  }
  ~peerServer() {
    svr_.stop();
    thread_.join();
  }
  std::string peer() {
    std::lock_guard lock(mu_);
    return peer_;
  }
  int port = 0;

 private:
  httplib::Server svr_;
  std::thread thread_;
  std::mutex mu_;
  std::string peer_;
};

struct loaded {
  bool finished = false;
  WebKitHardwareAccelerationPolicy gpu{};
  gboolean smooth = TRUE;
  WebKitCacheModel cache{};
};

// A fresh engine (its own network process, which reads the environment then) set up by applyEngine.
loaded load(const std::string& url) {
  WebKitWebsiteDataManager* dm = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(dm);
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, nullptr));
  GtkWidget* win = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  WebKitSettings* s = webkit_web_view_get_settings(view);
  applyEngine(ctx, dm, s, view);
  gtk_widget_show_all(win);
  loaded out;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  struct state {
    GMainLoop* loop;
    loaded* out;
  } st{loop, &out};
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                     auto* st = static_cast<state*>(p);
                     if (e != WEBKIT_LOAD_FINISHED) return;
                     st->out->finished = true;
                     g_main_loop_quit(st->loop);
                   }),
                   &st);
  guint timer = g_timeout_add_seconds(
      20,
      +[](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  webkit_web_view_load_uri(view, url.c_str());
  g_main_loop_run(loop);
  g_source_remove(timer);
  out.gpu = webkit_settings_get_hardware_acceleration_policy(s);
  out.smooth = webkit_settings_get_enable_smooth_scrolling(s);
  out.cache = webkit_web_context_get_cache_model(ctx);
  gtk_widget_destroy(win);
  g_main_loop_unref(loop);
  g_object_unref(ctx);
  g_object_unref(dm);
  return out;
}

class NetEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    proxyPort = freePort();
    dir = new tempDir("talvorn-engine");
    fs::path conf = dir->path() / "tinyproxy.conf";
    std::ofstream(conf) << "Port " << proxyPort
                        << "\nListen 127.0.0.1\nBind 127.0.0.3\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                           "LogLevel Critical\nDisableViaHeader Yes\n";
    proxy = new child({"tinyproxy", "-d", "-c", conf.string()});
    waitForPort(proxyPort);
    // The desktop's proxy as the engine's default resolver finds it outside a GNOME session.
    setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxyPort)).c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("http_proxy");
    delete proxy;
    delete dir;
  }
  void SetUp() override { cfg = settings{}; }
  peerServer server;
  static inline int proxyPort = 0;
  static inline tempDir* dir = nullptr;
  static inline child* proxy = nullptr;
};

TEST_F(NetEngine, SystemModeKeepsTheDesktopProxy) {
  loaded l = load("http://127.0.0.1:" + std::to_string(server.port) + "/");
  ASSERT_TRUE(l.finished);
  EXPECT_EQ(server.peer(), "127.0.0.3");
  EXPECT_NE(l.gpu, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  EXPECT_TRUE(l.smooth);
  EXPECT_EQ(l.cache, WEBKIT_CACHE_MODEL_WEB_BROWSER);
}

TEST_F(NetEngine, DirectModeSafeModeAndLiteMode) {
  cfg.Net = "direct";
  cfg.NoGPU = true;
  cfg.LowMode = true;
  loaded l = load("http://127.0.0.1:" + std::to_string(server.port) + "/");
  ASSERT_TRUE(l.finished);
  EXPECT_EQ(server.peer(), "127.0.0.1");
  EXPECT_EQ(l.gpu, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  EXPECT_FALSE(l.smooth);
  EXPECT_EQ(l.cache, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
}

}  // namespace
}  // namespace talvorn
