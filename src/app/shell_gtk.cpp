/*
 * GTK dialogs for the shell port. msgBox shows a modal right-to-left error box. From another
 * thread it posts the box to the default main context and blocks until the box is closed; on the
 * UI thread it calls gtk_init_check first and falls back to stderr when no display opens. askYesNo
 * lets a worker ask a yes/no question without blocking the UI thread. The worker, the posted
 * callbacks and the response handler share one question object, and the worker polls so it can
 * withdraw the question when cancelled. openURL turns plain paths into file URIs and opens them
 * with the desktop's default handler.
 */
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

#include "app/shell_gtk.h"
#include "base/uithread.h"

namespace talvorn {
namespace fs = std::filesystem;

namespace {

void showDialog(const std::string& text) {
  GtkWidget* d =
      gtk_dialog_new_with_buttons("TALVORN", nullptr, GTK_DIALOG_MODAL, "OK", GTK_RESPONSE_OK, nullptr);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_container_set_border_width(GTK_CONTAINER(row), 12);
  GtkWidget* icon = gtk_image_new_from_icon_name("dialog-error", GTK_ICON_SIZE_DIALOG);
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 1.0);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_RIGHT);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(d))), row);
  // Right-to-left reading order: the icon stands on the right, the text is right-aligned.
  for (GtkWidget* w : {d, row, icon, label}) gtk_widget_set_direction(w, GTK_TEXT_DIR_RTL);
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
  gtk_widget_show_all(d);
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_OK));
  // gtk_dialog_run runs a nested main loop until the dialog responds, so the caller returns only
  // after the box is closed.
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
}

}  // namespace

void GtkShell::msgBox(const std::string& text) {
  if (!onUIThread()) {
    // GTK belongs to the UI thread: show the box there and wait for it to be closed.
    struct call {
      std::string text;
      std::promise<void> done;
    } c{text, {}};
    auto closed = c.done.get_future();
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
          auto* c = static_cast<call*>(p);
          showDialog(c->text);
          c->done.set_value();
          return G_SOURCE_REMOVE;
        },
        &c);
    closed.wait();
    return;
  }
  // On the crash-box start no GTK loop has run yet, and gtk_init_check sets GTK up and reports
  // whether a display could be opened.
  if (!gtk_init_check(nullptr, nullptr)) {
    // No display to show it on: the text still reaches whoever started us.
    fprintf(stderr, "TALVORN: %s\n", text.c_str());
    return;
  }
  showDialog(text);
}

bool GtkShell::askYesNo(const std::string& text, const std::function<bool()>& cancelled) {
  // Shown by the UI thread without blocking it; this worker waits for the answer or for the end.
  struct question {
    std::string text;
    std::mutex mu;
    std::condition_variable answered;
    int answer = -1;  // -1 none yet, 0 No, 1 Yes
    GtkWidget* dialog = nullptr;
    bool withdrawn = false;
  };
  // The worker may return on cancel while the UI thread still holds the question, so each side
  // owns its own heap-allocated shared_ptr copy, passed as gpointer.
  auto q = std::make_shared<question>();
  q->text = text;
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        std::shared_ptr<question> q = std::move(*static_cast<std::shared_ptr<question>*>(p));
        delete static_cast<std::shared_ptr<question>*>(p);
        std::lock_guard lock(q->mu);
        // A question withdrawn before this callback ran is never shown.
        if (q->withdrawn) return G_SOURCE_REMOVE;
        GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_YES_NO,
                                              "%s", q->text.c_str());
        gtk_window_set_title(GTK_WINDOW(d), "TALVORN");
        gtk_widget_set_direction(d, GTK_TEXT_DIR_RTL);
        gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
        gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
        g_signal_connect_data(
            d, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
              auto* q = static_cast<std::shared_ptr<question>*>(p);
              {
                std::lock_guard lock((*q)->mu);
                (*q)->answer = response == GTK_RESPONSE_YES ? 1 : 0;
                (*q)->dialog = nullptr;
              }
              (*q)->answered.notify_all();
              gtk_widget_destroy(GTK_WIDGET(d));
            }),
            new std::shared_ptr<question>(q),
            [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<question>*>(p); },
            GConnectFlags(0));
        // The stored handle lets a withdrawal destroy the box. The response handler clears it, so
        // a box that was answered is not destroyed a second time.
        q->dialog = d;
        gtk_widget_show_all(d);
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<question>(q));

  std::unique_lock lock(q->mu);
  // Cancellation does not notify answered, so the worker wakes at least every 100 ms to check
  // cancelled.
  while (q->answer < 0) {
    if (cancelled()) {
      // The box goes away with the question, if the UI thread still runs.
      q->withdrawn = true;
      g_main_context_invoke(
          nullptr,
          [](gpointer p) -> gboolean {
            std::unique_ptr<std::shared_ptr<question>> q(static_cast<std::shared_ptr<question>*>(p));
            std::unique_lock lock((*q)->mu);
            // The exchange leaves the dialog to just one of the response handler and this
            // withdrawal to destroy.
            if (GtkWidget* d = std::exchange((*q)->dialog, nullptr)) {
              lock.unlock();
              gtk_widget_destroy(d);
            }
            return G_SOURCE_REMOVE;
          },
          new std::shared_ptr<question>(q));
      return false;
    }
    q->answered.wait_for(lock, std::chrono::milliseconds(100));
  }
  // Only the Yes response stored 1; closing the box any other way counts as No.
  return q->answer == 1;
}

result<> GtkShell::openURL(const std::string& target) {
  std::string uri = target;
  // A target without "://" is taken as a file path and made absolute against the working folder
  // before it becomes a file URI.
  if (target.find("://") == std::string::npos) {
    gchar* u = g_filename_to_uri(fs::absolute(target).c_str(), nullptr, nullptr);
    if (!u) return fail("not a path: " + target);
    uri = u;
    g_free(u);
  }
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    // err may be null on failure, hence the fallback text.
    std::string why = err ? err->message : "no handler";
    g_clear_error(&err);
    return fail("the desktop could not open " + target + ": " + why);
  }
  return {};
}

}  // namespace talvorn
