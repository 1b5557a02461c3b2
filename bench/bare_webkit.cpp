// The reference for whole-process measurements: the least a GTK program does to show one page in
// WebKitGTK (a window of the program's size, a web view with a persistent profile, one load).
// Usage: bench_bare_webkit URL PROFILE_DIR
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: bench_bare_webkit URL PROFILE_DIR\n", stderr);
    return 2;
  }
  gtk_init(&argc, &argv);
  std::string data = argv[2], cache = data + "/Cache";
  WebKitWebsiteDataManager* dm = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(dm);
  GtkWidget* view = webkit_web_view_new_with_context(ctx);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1320, 820);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(dm);
  g_object_unref(ctx);
  return 0;
}
