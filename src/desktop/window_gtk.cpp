#include "desktop/window_gtk.h"

#include <X11/Xatom.h>
#include <gdk/gdkx.h>

#include <utility>

#include "webhost/webview.h"

namespace talvorn {

GdkMonitorList::GdkMonitorList() {
  refresh();
  handler_ = g_signal_connect(gdk_screen_get_default(), "monitors-changed", G_CALLBACK(changed), this);
}

GdkMonitorList::~GdkMonitorList() {
  g_signal_handler_disconnect(gdk_screen_get_default(), handler_);
}

void GdkMonitorList::changed(GdkScreen*, gpointer self) {
  static_cast<GdkMonitorList*>(self)->refresh();
}

void GdkMonitorList::refresh() {
  GdkDisplay* d = gdk_display_get_default();
  std::vector<screenRect> all;
  for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
    GdkRectangle r;
    gdk_monitor_get_geometry(gdk_display_get_monitor(d, i), &r);
    all.push_back({r.x, r.y, r.x + r.width, r.y + r.height});
  }
  std::lock_guard lock(mu_);
  monitors_ = std::move(all);
}

std::vector<screenRect> GdkMonitorList::monitors() {
  std::lock_guard lock(mu_);
  return monitors_;
}

namespace {

constexpr auto notNormal = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                           GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN;

}  // namespace

GtkMainWindow::GtkMainWindow(WebView& host, std::function<bool()> close, std::function<bool()> keepVisible)
    : host_(host),
      win_(GTK_WINDOW(reinterpret_cast<GtkWidget*>(host.Window()))),
      close_(std::move(close)),
      keepVisible_(std::move(keepVisible)) {
  GtkWidget* w = GTK_WIDGET(win_);
  gtk_widget_realize(w);
  // The page draws its own title bar: the frame keeps only its borders, for resizing. (Asking for
  // the resize handle too gives the whole frame back on some window managers.)
  gdk_window_set_decorations(gtk_widget_get_window(w), GDK_DECOR_BORDER);
  // A dark frame and dark dialogs where the theme has a dark variant, as the page is dark.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  handlers_[0] = g_signal_connect(w, "delete-event", G_CALLBACK(onDelete), this);
  handlers_[1] = g_signal_connect(w, "configure-event", G_CALLBACK(onConfigure), this);
  handlers_[2] = g_signal_connect(w, "window-state-event", G_CALLBACK(onState), this);
  handlers_[3] = g_signal_connect(w, "property-notify-event", G_CALLBACK(onProperty), this);
  handlers_[4] = g_signal_connect(w, "map", G_CALLBACK(onMapped), this);
  handlers_[5] = g_signal_connect(w, "unmap", G_CALLBACK(onMapped), this);

  // Presses are seen before the page takes them: a move asked for by the page needs the press's facts.
  presses_ = gtk_gesture_multi_press_new(w);
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(presses_), 0);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(presses_), GTK_PHASE_CAPTURE);
  g_signal_connect(presses_, "pressed", G_CALLBACK(onPressed), this);
}

GtkMainWindow::~GtkMainWindow() {
  for (gulong h : handlers_) g_signal_handler_disconnect(win_, h);
  g_object_unref(presses_);
}

gboolean GtkMainWindow::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  return static_cast<GtkMainWindow*>(self)->close_() ? FALSE : TRUE;
}

gboolean GtkMainWindow::onConfigure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  auto* me = static_cast<GtkMainWindow*>(self);
  me->update(true);
  return FALSE;
}

gboolean GtkMainWindow::onState(GtkWidget*, GdkEventWindowState*, gpointer self) {
  static_cast<GtkMainWindow*>(self)->update(false);
  return FALSE;
}

gboolean GtkMainWindow::onProperty(GtkWidget*, GdkEventProperty* e, gpointer self) {
  auto* me = static_cast<GtkMainWindow*>(self);
  // GDK has taken the window manager's state from _NET_WM_STATE before this event: also a state
  // change that an earlier handler kept from the window-state signal shows here. Other properties
  // change nothing the snapshot holds, and each update asks the X server.
  const bool frame = e->atom == gdk_atom_intern_static_string("_NET_FRAME_EXTENTS");
  if (frame || e->atom == gdk_atom_intern_static_string("_NET_WM_STATE")) me->update(frame);
  return FALSE;
}

void GtkMainWindow::onMapped(GtkWidget*, gpointer self) {
  static_cast<GtkMainWindow*>(self)->update(false);
}

void GtkMainWindow::onPressed(GtkGestureMultiPress* g, gint, gdouble, gdouble, gpointer self) {
  auto* me = static_cast<GtkMainWindow*>(self);
  GdkEvent* e = gtk_get_current_event();
  if (!e) return;
  me->press_.button = gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(g));
  gdk_event_get_root_coords(e, &me->press_.x, &me->press_.y);
  me->press_.time = gdk_event_get_time(e);
  gdk_event_free(e);
}

std::optional<GtkMainWindow::frame> GtkMainWindow::frameNow() {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win_));
  Display* d = gdk_x11_display_get_xdisplay(gdk_window_get_display(gw));
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, gdk_x11_window_get_xid(gw), XInternAtom(d, "_NET_FRAME_EXTENTS", False), 0, 4,
                         False, XA_CARDINAL, &type, &format, &count, &after, &data) != Success)
    return std::nullopt;
  std::optional<frame> f;
  if (data && type == XA_CARDINAL && format == 32 && count == 4) {
    const long* v = reinterpret_cast<const long*>(data);  // Xlib gives 32-bit items as longs
    if (v[0] >= 0 && v[1] >= 0 && v[2] >= 0 && v[3] >= 0)
      f = frame{int(v[0]), int(v[1]), int(v[2]), int(v[3])};
  }
  if (data) XFree(data);
  return f;
}

void GtkMainWindow::update(bool configured) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win_));
  const GdkWindowState s = gdk_window_get_state(gw);
  const bool mapped = gtk_widget_get_mapped(GTK_WIDGET(win_));
  const auto f = frameNow();
  // The window manager changes its frame on the way into and out of maximised and full screen, and
  // moves the window as it does: those moves are not the user's placement.
  const bool frameChanged = f != frame_;
  frame_ = f;
  const bool normal = mapped && f && !(s & notNormal);
  {
    std::lock_guard lock(mu_);
    visible_ = mapped || (s & GDK_WINDOW_STATE_ICONIFIED);
    state_ = s;
  }
  // A placement waits for the frame's size, and for the window to be neither maximised nor full screen.
  if (pending_ && normal) return place(*std::exchange(pending_, std::nullopt));
  if (!configured || !normal || frameChanged) return;
  int x = 0, y = 0;
  gdk_window_get_origin(gw, &x, &y);
  const winPos r{x - f->left, y - f->top, x + gdk_window_get_width(gw) + f->right,
                 y + gdk_window_get_height(gw) + f->bottom, false};
  std::lock_guard lock(mu_);
  normal_ = r;
}

void GtkMainWindow::showAndRaise(const std::string& startupId) {
  // The launch's time stamp lets the window take the focus, and the launcher's busy cursor ends.
  if (!startupId.empty()) gtk_window_set_startup_id(win_, startupId.c_str());
  gtk_window_set_skip_taskbar_hint(win_, FALSE);
  gtk_window_set_skip_pager_hint(win_, FALSE);
  host_.Show();
}

void GtkMainWindow::hide() {
  if (keepVisible_ && keepVisible_()) {
    // An unmapped page counts as hidden and is slowed down; a page that streams must not be. Out of
    // sight and out of the task bar, the window stays mapped as a minimised one.
    gtk_window_set_skip_taskbar_hint(win_, TRUE);
    gtk_window_set_skip_pager_hint(win_, TRUE);
    gtk_window_iconify(win_);
    return;
  }
  host_.Hide();
}

void GtkMainWindow::minimise() {
  gtk_window_iconify(win_);
}

void GtkMainWindow::maximise() {
  gtk_window_maximize(win_);
}

void GtkMainWindow::restore() {
  gtk_window_unmaximize(win_);
  gtk_window_deiconify(win_);
}

bool GtkMainWindow::maximised() {
  return gdk_window_get_state(gtk_widget_get_window(GTK_WIDGET(win_))) & GDK_WINDOW_STATE_MAXIMIZED;
}

bool GtkMainWindow::visible() {
  std::lock_guard lock(mu_);
  return visible_;
}

namespace {

// Whether `button` is still down: a move begun after its release would never end.
bool buttonHeld(GtkWindow* win, guint button) {
  if (button < 1 || button > 5) return false;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(win)));
  GdkModifierType mask = GdkModifierType(0);
  gdk_window_get_device_position(gtk_widget_get_window(GTK_WIDGET(win)), gdk_seat_get_pointer(seat), nullptr,
                                 nullptr, &mask);
  return mask & (GDK_BUTTON1_MASK << (button - 1));
}

}  // namespace

void GtkMainWindow::beginMove() {
  if (!buttonHeld(win_, press_.button)) return;
  gtk_window_begin_move_drag(win_, int(press_.button), int(press_.x), int(press_.y), press_.time);
}

void GtkMainWindow::beginResize(resizeEdge edge) {
  if (!buttonHeld(win_, press_.button)) return;
  const GdkWindowEdge e = edge == resizeEdge::top       ? GDK_WINDOW_EDGE_NORTH
                          : edge == resizeEdge::topLeft ? GDK_WINDOW_EDGE_NORTH_WEST
                                                        : GDK_WINDOW_EDGE_NORTH_EAST;
  gtk_window_begin_resize_drag(win_, e, int(press_.button), int(press_.x), int(press_.y), press_.time);
}

void GtkMainWindow::requestClose() {
  gtk_window_close(win_);
}

void GtkMainWindow::setFullscreen(bool on) {
  if (!on) {
    gtk_window_unfullscreen(win_);
    // Not every window manager puts the window back where it was: it is told.
    if (beforeFullscreen_) place(*std::exchange(beforeFullscreen_, std::nullopt));
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (!(state_ & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) && normal_.R > normal_.L)
      beforeFullscreen_ = normal_;
  }
  GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(win_));
  GdkMonitor* m = gdk_display_get_monitor_at_window(d, gtk_widget_get_window(GTK_WIDGET(win_)));
  for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i)
    if (gdk_display_get_monitor(d, i) == m)
      return gtk_window_fullscreen_on_monitor(win_, gtk_window_get_screen(win_), i);
  gtk_window_fullscreen(win_);
}

std::optional<windowPlacement> GtkMainWindow::placement() {
  std::lock_guard lock(mu_);
  if (normal_.R <= normal_.L) return std::nullopt;  // not framed yet
  using shown = windowPlacement::shown;
  windowPlacement p;
  p.normal = normal_;
  p.state = !visible_                               ? shown::hidden
            : (state_ & GDK_WINDOW_STATE_ICONIFIED) ? shown::minimised
            : (state_ & GDK_WINDOW_STATE_MAXIMIZED) ? shown::maximised
                                                    : shown::normal;
  return p;
}

void GtkMainWindow::place(const winPos& p) {
  // The rectangle is the frame's, and GTK sizes the client: exact only once the window manager has
  // framed the window in its normal state. Before it is shown the client takes the whole size, and
  // the rectangle is applied again when the frame is known.
  const int width = p.R - p.L, height = p.B - p.T;
  const bool mapped = gtk_widget_get_mapped(GTK_WIDGET(win_));
  const auto f = frameNow();
  const bool normal = !(gdk_window_get_state(gtk_widget_get_window(GTK_WIDGET(win_))) &
                        (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN));
  if (mapped && f && normal) {
    host_.SetSize(std::max(1, width - f->left - f->right), std::max(1, height - f->top - f->bottom),
                  HintDefault);
    gtk_window_move(win_, p.L, p.T);  // with the default gravity the frame's corner goes there
  } else {
    if (!mapped) {
      host_.SetSize(width, height, HintDefault);
      gtk_window_move(win_, p.L, p.T);
    }
    pending_ = winPos{p.L, p.T, p.R, p.B, false};
  }
  if (p.Max)
    gtk_window_maximize(win_);
  else if (!normal)
    gtk_window_unmaximize(win_);
}

windowId GtkMainWindow::xid() {
  return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(win_)));
}

void GtkMainWindow::keepAbove(bool on) {
  gtk_window_set_keep_above(win_, on);
}

}  // namespace talvorn
