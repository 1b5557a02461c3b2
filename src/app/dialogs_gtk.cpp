/*
 * Shows the program's error box and opens targets with GTK and GLib. From a thread other than the
 * UI thread, while the window exists, msgBox queues the box to the UI thread and blocks until it
 * is closed. Otherwise it shows the box directly, and falls back to stderr when GTK cannot start.
 */
#include <gtk/gtk.h>

#include <filesystem>
#include <future>
#include <memory>

#include "app/lifecycle.h"
#include "app/os.h"
#include "webhost/webview.h"

namespace talvorn {
namespace fs = std::filesystem;

namespace {

void showDialog(const std::string& text) {
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                        text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), "TALVORN");
  gtk_widget_set_direction(d, GTK_TEXT_DIR_RTL);
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(d));
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* c = children; c; c = c->next) {
    if (!GTK_IS_LABEL(c->data)) continue;
    gtk_widget_set_direction(GTK_WIDGET(c->data), GTK_TEXT_DIR_RTL);
    gtk_label_set_xalign(GTK_LABEL(c->data), 1.0);
    gtk_label_set_justify(GTK_LABEL(c->data), GTK_JUSTIFY_RIGHT);
  }
  // The list is a fresh copy holding no references, so only the list is freed, not the labels in
  // it.
  g_list_free(children);
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
}

}  // namespace

void msgBox(const std::string& text) {
  WebView* w = host.load();
  if (w && !onUIThread()) {
    // GTK belongs to the UI thread: show the box there and wait for it to be closed.
    auto done = std::make_shared<std::promise<void>>();
    auto closed = done->get_future();
    w->Dispatch([text, done] {
      showDialog(text);
      done->set_value();
    });
    closed.wait();
    return;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    // No display to show it on: the text still reaches whoever started us.
    fprintf(stderr, "TALVORN: %s\n", text.c_str());
    return;
  }
  showDialog(text);
}

void openURL(const std::string& target) {
  std::string uri = target;
  if (target.find("://") == std::string::npos) {
    // A target without "://" is taken as a file path, and a relative one is resolved against the
    // working directory. When it cannot become a URI, nothing is opened.
    gchar* u = g_filename_to_uri(fs::absolute(target).c_str(), nullptr, nullptr);
    if (!u) return;
    uri = u;
    g_free(u);
  }
  g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
}

}  // namespace talvorn
