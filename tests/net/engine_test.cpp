// The engine settings of the Linux browser against a real WebKitGTK view on a private X display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <openssl/ssl.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "base/settings.h"
#include "harness.h"
#include "net/certpin.h"
#include "net/certverify.h"
#include "net/engine_webkitgtk.h"
#include "world.h"

namespace talvorn {
namespace {

using namespace nettest;

// An X server of the test program's own, ended with it.
class display : public ::testing::Environment {
 public:
  void SetUp() override {
    x_ = std::make_unique<testworld::xServer>("800x600x24");
    setenv("DISPLAY", x_->display().c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  void TearDown() override { x_.reset(); }

 private:
  std::unique_ptr<testworld::xServer> x_;
};
const auto* registered = ::testing::AddGlobalTestEnvironment(new display);

// The hosts of the certificate cases, one per case: the browser's excuse is granted once per host and key
// for the whole run. `nameless` resolves but is named on no certificate.
const std::vector<std::string> pinHosts = {"srv.invalid",      "pinned.invalid",  "chained.invalid",
                                           "unpinned.invalid", "unknown.invalid", "again.invalid"};
const std::string nameless = "nameless.invalid";

// A throwaway PKI whose root stands in for the system's roots, and the test hosts on 127.0.0.1, for this
// process and the engine's processes alone (the mount namespace is private).
struct trustedWorld {
  tempDir dir{"talvorn-engine-pki"};
  pki p{dir.path()};
};
trustedWorld* T = nullptr;

class trust : public ::testing::Environment {
 public:
  void SetUp() override {
    T = new trustedWorld;
    pki& p = T->p;
    std::string names;
    for (const auto& h : pinHosts) names += (names.empty() ? "DNS:" : ",DNS:") + h;
    const std::string past = "2020-01-01 00:00:00";
    p.issue("expired", "k1", names, "ca", past, 30);
    p.issue("valid-k2", "k2", names);
    p.issue("unknown", "k1", names, "ca2", past, 30);
    p.issue("wrong", "k1", "DNS:wrong.invalid", "ca", past, 30);
    p.issue("again-1", "k3", names, "ca", past, 30);
    p.issue("again-2", "k3", names, "ca", "2020-02-01 00:00:00", 30);
    p.intermediate("int");
    p.issue("chained", "k4", names, "int", past, 30);
    // What a server behind an intermediate sends: the leaf, then the intermediate.
    std::ofstream(p.cert("chained-full"))
        << std::ifstream(p.cert("chained")).rdbuf() << std::ifstream(p.cert("int")).rdbuf();
    // The file the browser's TLS library and OpenSSL's default paths read.
    bindOver(p.caFile(), "/etc/ssl/certs/ca-certificates.crt");
    fs::path hosts = T->dir.path() / "hosts";
    std::ofstream out(hosts);
    out << "127.0.0.1 localhost " << nameless;
    for (const auto& h : pinHosts) out << " " << h;
    out << "\n";
    out.close();
    bindOver(hosts, "/etc/hosts");
    addLoopbackAddress("127.0.0.2");  // else the engine's IPv4 lookups find nothing
  }
  void TearDown() override { delete T; }  // the mounts end with the process's namespace
};
const auto* trusted = ::testing::AddGlobalTestEnvironment(new trust);

// DER of the certificates in a PEM file, in file order.
std::vector<std::string> derOf(const std::string& pemFile) {
  std::vector<std::string> out;
  GError* err = nullptr;
  GList* list = g_tls_certificate_list_new_from_file(pemFile.c_str(), &err);
  if (err) {
    ADD_FAILURE() << err->message;
    g_error_free(err);
  }
  for (GList* l = list; l; l = l->next) {
    GByteArray* der = nullptr;
    g_object_get(l->data, "certificate", &der, nullptr);
    out.emplace_back(reinterpret_cast<const char*>(der->data), der->len);
    g_byte_array_unref(der);
  }
  g_list_free_full(list, g_object_unref);
  return out;
}

std::string pinOf(const std::string& certName) {
  return systemVerifier().spkiPin(derOf(T->p.cert(certName)).at(0));
}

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

// A fresh engine (its own network process, which reads the environment then) in an offscreen window.
struct engineView {
  WebKitWebsiteDataManager* dm = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(dm);
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, nullptr));
  GtkWidget* win = gtk_offscreen_window_new();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);

  engineView() { gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view)); }
  ~engineView() {
    gtk_widget_destroy(win);
    g_main_loop_unref(loop);
    g_object_unref(ctx);
    g_object_unref(dm);
  }
  engineView(const engineView&) = delete;
  engineView& operator=(const engineView&) = delete;
  void applyOurs() { applyEngine(ctx, dm, webkit_web_view_get_settings(view), view); }
  // Shows the view, loads `url` and runs the loop until a handler quits it or 20 s have passed.
  void run(const std::string& url) {
    gtk_widget_show_all(win);
    struct timer {
      GMainLoop* loop;
      guint id = 0;
    } t{loop};
    t.id = g_timeout_add_seconds(
        20,
        +[](gpointer p) -> gboolean {
          auto* t = static_cast<timer*>(p);
          t->id = 0;
          g_main_loop_quit(t->loop);
          return G_SOURCE_REMOVE;
        },
        &t);
    webkit_web_view_load_uri(view, url.c_str());
    g_main_loop_run(loop);
    if (t.id) g_source_remove(t.id);
  }
};

struct loaded {
  bool finished = false;
  WebKitHardwareAccelerationPolicy gpu{};
  gboolean smooth = TRUE;
  WebKitCacheModel cache{};
};

loaded load(const std::string& url) {
  engineView e;
  e.applyOurs();
  loaded out;
  struct state {
    GMainLoop* loop;
    loaded* out;
  } st{e.loop, &out};
  g_signal_connect(e.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer p) {
                     auto* st = static_cast<state*>(p);
                     if (ev != WEBKIT_LOAD_FINISHED) return;
                     st->out->finished = true;
                     g_main_loop_quit(st->loop);
                   }),
                   &st);
  e.run(url);
  WebKitSettings* s = webkit_web_view_get_settings(e.view);
  out.gpu = webkit_settings_get_hardware_acceleration_policy(s);
  out.smooth = webkit_settings_get_enable_smooth_scrolling(s);
  out.cache = webkit_web_context_get_cache_model(e.ctx);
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

// The browser starts for `host` with these pins, and learns `later` while it runs.
void startFor(const std::string& host, std::vector<std::string> pins, std::vector<std::string> later = {}) {
  cfg.CertPins = std::move(pins);
  certPinArgs("https://" + host, systemVerifier());
  cfg.CertPins = std::move(later);
}

TEST(NetEnginePins, ExcusesOnlyTimeErrorsOfAKeyPinnedAtStartWhenTheChainVerifiesBeforeExpiry) {
  cfg = settings{};
  startFor("srv.invalid", {pinOf("expired"), pinOf("chained")}, {pinOf("valid-k2")});
  auto chain = [](const std::string& name) { return derOf(T->p.cert(name)); };
  const auto expired = G_TLS_CERTIFICATE_EXPIRED, early = G_TLS_CERTIFICATE_NOT_ACTIVATED;
  struct excuseCase {
    const char* what;
    GTlsCertificateFlags errors;
    std::string host;
    std::vector<std::string> chain;
    bool excused;
  };
  const excuseCase cases[] = {
      {"expired", expired, "srv.invalid", chain("expired"), true},
      {"not yet valid", early, "srv.invalid", chain("expired"), true},
      {"both", GTlsCertificateFlags(expired | early), "srv.invalid", chain("expired"), true},
      {"intermediate sent along", expired, "srv.invalid", chain("chained-full"), true},
      {"no error", GTlsCertificateFlags(0), "srv.invalid", chain("expired"), false},
      {"wrong name too", GTlsCertificateFlags(expired | G_TLS_CERTIFICATE_BAD_IDENTITY), "srv.invalid",
       chain("expired"), false},
      {"unknown issuer too", GTlsCertificateFlags(expired | G_TLS_CERTIFICATE_UNKNOWN_CA), "srv.invalid",
       chain("expired"), false},
      {"another host the certificate names", expired, "pinned.invalid", chain("expired"), false},
      {"a key learned after start", expired, "srv.invalid", chain("valid-k2"), false},
      // The flags can leave errors out: the chain itself must verify as at a minute before expiry.
      {"flags say only expired, unknown issuer", expired, "srv.invalid", chain("unknown"), false},
      {"flags say only expired, wrong name", expired, "srv.invalid", chain("wrong"), false},
      {"flags say only expired, intermediate missing", expired, "srv.invalid", chain("chained"), false},
      {"no certificate", expired, "srv.invalid", {}, false},
      {"not a certificate", expired, "srv.invalid", {"junk"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(pinExcuses(c.errors, c.host, c.chain), c.excused) << c.what;
}

// An HTTPS server on 127.0.0.1 that presents the first of its certificate files until told to move on to
// the next, and counts the pages it served.
class tlsServer {
 public:
  tlsServer(std::vector<std::string> certFiles, std::string keyFile)
      : files_(std::move(certFiles)), key_(std::move(keyFile)), svr_([this](SSL_CTX& ctx) {
          SSL_CTX_set_cert_cb(&ctx, present, this);
          return true;
        }) {
    svr_.Get("/", [this](const httplib::Request&, httplib::Response& r) {
      {
        std::lock_guard lock(mu_);
        ++served_;
      }
      r.set_header("Connection", "close");  // a kept-alive connection would hold up the server's stop
      r.set_content("<title>ok</title>", "text/html");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    waitForPort(port_);
  }
  ~tlsServer() {
    svr_.stop();
    thread_.join();
  }
  std::string url(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(port_) + "/";
  }
  int served() {
    std::lock_guard lock(mu_);
    return served_;
  }
  // The last file stays once reached.
  void moveOn() {
    std::lock_guard lock(mu_);
    current_ = std::min(current_ + 1, files_.size() - 1);
  }

 private:
  static int present(SSL* ssl, void* self) {
    auto* s = static_cast<tlsServer*>(self);
    std::string file;
    {
      std::lock_guard lock(s->mu_);
      file = s->files_[s->current_];
    }
    return SSL_use_certificate_chain_file(ssl, file.c_str()) == 1 &&
           SSL_use_PrivateKey_file(ssl, s->key_.c_str(), SSL_FILETYPE_PEM) == 1;
  }
  std::vector<std::string> files_;
  std::string key_;
  httplib::SSLServer svr_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::size_t current_ = 0;
  int served_ = 0;
};

struct tlsOutcome {
  int tlsErrors = 0;  // as the engine reported them, excused or not
  bool failed = false;
  bool cancelled = false;  // the load failed as cancelled
  bool shown = false;
};

// Loads the page in a fresh engine set up by applyEngine, until it shows or the load fails. Each TLS
// failure the engine reports makes the server move on to its next certificate.
tlsOutcome loadOver(tlsServer& srv, const std::string& host) {
  engineView e;
  tlsOutcome out;
  struct state {
    GMainLoop* loop;
    tlsOutcome* out;
    tlsServer* srv;
  } st{e.loop, &out, &srv};
  // Ahead of the excuse, which stops the signal when it takes the failure on.
  g_signal_connect(
      e.view, "load-failed-with-tls-errors",
      G_CALLBACK(+[](WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags, gpointer p) {
        auto* st = static_cast<state*>(p);
        ++st->out->tlsErrors;
        st->srv->moveOn();
        return FALSE;
      }),
      &st);
  e.applyOurs();
  g_signal_connect(e.view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError* err, gpointer p) {
                     auto* out = static_cast<state*>(p)->out;
                     out->failed = true;
                     out->cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
                     return FALSE;
                   }),
                   &st);
  // An excused failure also ends with "finished", while the reload is under way; the title of a page
  // that shows comes after its "finished".
  g_signal_connect(e.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer p) {
                     auto* st = static_cast<state*>(p);
                     if (ev == WEBKIT_LOAD_FINISHED && st->out->failed) g_main_loop_quit(st->loop);
                   }),
                   &st);
  g_signal_connect(e.view, "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer p) {
                     auto* st = static_cast<state*>(p);
                     const char* title = webkit_web_view_get_title(v);
                     st->out->shown = title && std::string(title) == "ok";
                     if (st->out->shown) g_main_loop_quit(st->loop);
                   }),
                   &st);
  e.run(srv.url(host));
  return out;
}

// The real engine with its own TLS errors: an excused failure is allowed for the host and reloaded once.
TEST(NetEnginePins, ExpiredCertificateLoadsOnlyWithAKeyPinnedAtStart) {
  struct pageCase {
    const char* what;
    std::string host;
    std::vector<std::string> certs;  // the next one after each failure
    std::string key;
    std::string pinnedCert;
    bool shows;
    int tlsErrors;
  };
  const pageCase cases[] = {
      {"pinned key", "pinned.invalid", {"expired"}, "k1", "expired", true, 1},
      {"pinned key behind an intermediate", "chained.invalid", {"chained-full"}, "k4", "chained", true, 1},
      {"key not pinned", "unpinned.invalid", {"expired"}, "k1", "valid-k2", false, 1},
      {"pinned key, unknown issuer", "unknown.invalid", {"unknown"}, "k1", "unknown", false, 1},
      {"pinned key, certificate for another name", nameless, {"wrong"}, "k1", "wrong", false, 1},
      // The reload meets another certificate of the same key, which the allowance does not cover: the
      // second failure shows.
      {"the reload fails again", "again.invalid", {"again-1", "again-2"}, "k3", "again-1", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cfg = settings{};
    startFor(c.host, {pinOf(c.pinnedCert)});
    std::vector<std::string> files;
    for (const auto& name : c.certs) files.push_back(T->p.cert(name));
    tlsServer srv(files, T->p.key(c.key));
    tlsOutcome o = loadOver(srv, c.host);
    // The engine reports a reload whose handshake fails now and then (about one run in ten) as
    // cancelled, without the TLS error: a cancel stands in for the last error only after a first one.
    const bool reloadCancelled = o.cancelled && o.tlsErrors >= 1 && o.tlsErrors + 1 == c.tlsErrors;
    EXPECT_TRUE(o.tlsErrors == c.tlsErrors || reloadCancelled)
        << o.tlsErrors << " TLS errors" << (o.cancelled ? ", cancelled" : "") << "; " << c.tlsErrors
        << " expected";
    EXPECT_EQ(o.failed, !c.shows);
    EXPECT_EQ(srv.served() > 0, c.shows);
    EXPECT_EQ(o.shown, c.shows);
  }
}

}  // namespace
}  // namespace talvorn
