// Test helper: shows the program's error box (GtkShell::msgBox) with one of its Persian texts, prints
// the text of the box's message label line by line, then closes the box.
// Usage: msgbox_probe crash|noDisplay|engineFailed|runtimeMissing
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "app/shell_gtk.h"
#include "base/texts.h"
#include "base/uithread.h"

namespace {

// The selectable label is the message; the button's label is not.
GtkLabel* messageLabel(GtkWidget* w) {
  if (GTK_IS_LABEL(w) && gtk_label_get_selectable(GTK_LABEL(w))) return GTK_LABEL(w);
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
  GtkLabel* found = nullptr;
  for (GList* k = kids; k && !found; k = k->next) found = messageLabel(GTK_WIDGET(k->data));
  g_list_free(kids);
  return found;
}

gboolean readBox(gpointer) {
  GList* tops = gtk_window_list_toplevels();
  GtkWidget* box = nullptr;
  for (GList* t = tops; t && !box; t = t->next)
    if (GTK_IS_DIALOG(t->data) && gtk_widget_get_mapped(GTK_WIDGET(t->data))) box = GTK_WIDGET(t->data);
  g_list_free(tops);
  if (!box) return G_SOURCE_CONTINUE;  // not shown yet
  GtkLabel* label = messageLabel(box);
  std::printf("direction %s\n", gtk_widget_get_direction(box) == GTK_TEXT_DIR_RTL ? "rtl" : "ltr");
  std::printf("%s\n--end--\n", label ? gtk_label_get_text(label) : "(no label)");
  std::fflush(stdout);
  gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace talvorn;
  const std::string which = argc > 1 ? argv[1] : "";
  std::string text;
  if (which == "crash")
    text = crashMessage("fa", "SIGSEGV\n  #0 talvorn(+0x1234)\n  #1 libc.so.6(+0x5678)");
  else if (which == "noDisplay")
    text = noDisplayMessage("fa");
  else if (which == "engineFailed")
    text = engineFailedMessage("fa");
  else if (which == "runtimeMissing")
    text = runtimeMissingMessage("fa");
  else
    return 2;
  markUIThread();
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  g_timeout_add(50, readBox, nullptr);
  GtkShell().msgBox(text);
  return 0;
}
