#include "desktop/notify_linux.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <memory>
#include <optional>
#include <utility>

#include "base/loglimit.h"
#include "desktop/pictures.h"

namespace talvorn {
namespace {

constexpr const char* serverName = "org.freedesktop.Notifications";
constexpr const char* serverPath = "/org/freedesktop/Notifications";

std::string validUTF8(const std::string& s) {
  gchar* v = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out = v;
  g_free(v);
  return out;
}

// The base picture as the notification's image: (width, height, rowstride, alpha, bits, channels,
// pixels). Null when it cannot be read.
GVariant* baseImage() {
  const std::string_view png = trayPicture("base", traySizes.back());
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GVariant* image = nullptr;
  const bool ok =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  GdkPixbuf* pb =
      gdk_pixbuf_loader_close(loader, nullptr) && ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pb) {
    const int h = gdk_pixbuf_get_height(pb), stride = gdk_pixbuf_get_rowstride(pb);
    const int channels = gdk_pixbuf_get_n_channels(pb);
    const size_t bytes = gdk_pixbuf_get_byte_length(pb);
    image = g_variant_ref_sink(
        g_variant_new("(iiibii@ay)", gdk_pixbuf_get_width(pb), h, stride, gdk_pixbuf_get_has_alpha(pb),
                      gdk_pixbuf_get_bits_per_sample(pb), channels,
                      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, gdk_pixbuf_read_pixels(pb), bytes, 1)));
  }
  g_object_unref(loader);
  return image;
}

}  // namespace

struct LinuxNotifier::impl {
  std::function<void(const std::string&)> log;
  GDBusConnection* bus = nullptr;
  GCancellable* cancel = g_cancellable_new();
  GVariant* image = nullptr;
  // One notification at a time is with the server; the newest of those that came meanwhile waits.
  bool busy = false;
  std::optional<std::pair<std::string, std::string>> next;

  struct pending {
    impl* p;
    std::string title, text;
  };

  // A server that keeps failing would otherwise write a line for every notification.
  static void failed(impl* p, GError* err) {
    logLimited(p->log, "notification not shown", std::string("notification not shown: ") + err->message);
  }

  void show(std::string title, std::string text) {
    if (busy) {
      next.emplace(std::move(title), std::move(text));
      return;
    }
    busy = true;
    send(title, text);
  }

  // The server answered or failed: the waiting notification, if any, goes next.
  void done() {
    busy = false;
    if (!next) return;
    auto [title, text] = std::move(*next);
    next.reset();
    show(std::move(title), std::move(text));
  }

  // The server's capabilities are asked before every notification: the server may have been
  // replaced by one that reads the body differently.
  void send(const std::string& title, const std::string& text) {
    g_dbus_connection_call(
        bus, serverName, serverPath, serverName, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, cancel,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<pending> n(static_cast<pending*>(data));
          GError* err = nullptr;
          GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
          if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return g_error_free(err);
          if (!r) {
            failed(n->p, err);
            g_error_free(err);
            return n->p->done();
          }
          bool markup = false;
          GVariantIter* caps = nullptr;
          g_variant_get(r, "(as)", &caps);
          const gchar* cap = nullptr;
          while (g_variant_iter_next(caps, "&s", &cap)) markup = markup || std::string(cap) == "body-markup";
          g_variant_iter_free(caps);
          g_variant_unref(r);
          n->p->deliver(n->title, n->text, markup);
        },
        new pending{this, title, text});
  }

  void deliver(const std::string& title, const std::string& text, bool markup) {
    // The page's text is plain: a server that reads markup must not see tags or entities in it.
    gchar* body = markup ? g_markup_escape_text(text.c_str(), -1) : g_strdup(text.c_str());
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE_VARDICT);
    if (image) g_variant_builder_add(&hints, "{sv}", "image-data", image);
    GVariant* args =
        g_variant_new("(susssasa{sv}i)", "TALVORN", 0u, "", title.c_str(), body, nullptr, &hints, -1);
    g_free(body);
    g_dbus_connection_call(
        bus, serverName, serverPath, serverName, "Notify", args, G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, cancel,
        [](GObject* src, GAsyncResult* res, gpointer self) {
          GError* err = nullptr;
          GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
          if (r) g_variant_unref(r);
          // Cancelled: the notifier is going, and `self` with it.
          if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return g_error_free(err);
          auto* p = static_cast<impl*>(self);
          if (err) failed(p, err);
          g_clear_error(&err);
          p->done();
        },
        this);
  }
};

LinuxNotifier::LinuxNotifier(std::function<void(const std::string&)> log) : p_(std::make_unique<impl>()) {
  p_->log = std::move(log);
  GError* err = nullptr;
  p_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!p_->bus) {
    p_->log(std::string("notifications: no session bus: ") + (err ? err->message : "?"));
    g_clear_error(&err);
  }
  p_->image = baseImage();
}

LinuxNotifier::~LinuxNotifier() {
  g_cancellable_cancel(p_->cancel);
  g_object_unref(p_->cancel);
  if (p_->image) g_variant_unref(p_->image);
  if (p_->bus) g_object_unref(p_->bus);
}

void LinuxNotifier::notify(const std::string& title, const std::string& text) {
  if (p_->bus) p_->show(validUTF8(title), validUTF8(text));
}

}  // namespace talvorn
