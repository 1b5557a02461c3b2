/*
 * Shows GTK's native open-file dialog without waiting and keeps a record of each dialog showing
 * until it answers. The "response" signal reaches onResponse, which takes the callback out, lets
 * the record go through closed() and then hands over the path, or nothing for a cancel. Filter
 * patterns are rewritten to match any letter case. The destructor disconnects and destroys the
 * dialogs still showing, so their callbacks never run.
 */
#include "capture/picker/picker_gtk.h"

#include <gtk/gtk.h>

#include <cctype>

namespace talvorn {

struct GtkFilePicker::open {
  GtkFilePicker* owner;
  GtkFileChooserNative* dialog;
  std::function<void(std::optional<std::string>)> chosen;
};

std::string anyCasePattern(const std::string& pattern) {
  if (pattern == "*.*") return "*";
  std::string out;
  for (char c : pattern) {
    // Passed to the ctype functions as unsigned char: a negative char would be undefined there.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      out += '[';
      out += static_cast<char>(std::tolower(u));
      out += static_cast<char>(std::toupper(u));
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

void onResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* o = static_cast<GtkFilePicker::open*>(data);
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    // Only a local path comes back, since the dialog is set local-only. The string is newly
    // allocated and freed with g_free; null leaves the answer empty.
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = name;
      g_free(name);
    }
  }
  // Moved out first because closed() frees the record that holds the callback; `o` dangles after
  // the next line.
  auto chosen = std::move(o->chosen);
  o->owner->closed(o);
  chosen(std::move(path));
}

}  // namespace

GtkFilePicker::GtkFilePicker(std::uintptr_t window) : window_(window) {}

GtkFilePicker::~GtkFilePicker() {
  for (auto& o : open_) {
    // Disconnected before the destroy, so no response can reach onResponse with a record that is
    // about to be freed; the unref drops the reference taken at creation.
    g_signal_handlers_disconnect_by_data(o->dialog, o.get());
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(o->dialog));
    g_object_unref(o->dialog);
  }
}

void GtkFilePicker::closed(open* o) {
  g_object_unref(o->dialog);
  open_.remove_if([o](const std::unique_ptr<open>& x) { return x.get() == o; });
}

void GtkFilePicker::choose(const pickRequest& request,
                           std::function<void(std::optional<std::string>)> chosen) {
  // A window of 0 gives a dialog with no parent.
  GtkFileChooserNative* d = gtk_file_chooser_native_new(
      request.title.c_str(), window_ ? GTK_WINDOW(reinterpret_cast<GtkWidget*>(window_)) : nullptr,
      GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  for (const fileFilter& f : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& p : f.patterns) gtk_file_filter_add_pattern(filter, anyCasePattern(p).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
    if (&f == &request.filters.front()) gtk_file_chooser_set_filter(chooser, filter);
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
  // Each record is held by a unique_ptr in a list, so the address given as signal data stays fixed
  // while other dialogs come and go.
  auto& o = open_.emplace_back(std::make_unique<open>(open{this, d, std::move(chosen)}));
  g_signal_connect(d, "response", G_CALLBACK(onResponse), o.get());
  // Shown and left to the loop: the answer comes with the response, the window goes on meanwhile.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
}

}  // namespace talvorn
