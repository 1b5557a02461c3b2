#pragma once
// The main window's own behaviour on GTK: no caption, the page's move and resize through the window
// manager, close rules, full screen, placement, and the monitors it may be placed on.
#include <gtk/gtk.h>

#include <mutex>
#include <optional>

#include "desktop/ports.h"

namespace talvorn {

class WebView;

// The monitors as GDK knows them, kept up to date on the UI thread for readers on any thread.
class GdkMonitorList final : public MonitorList {
 public:
  GdkMonitorList();
  ~GdkMonitorList() override;
  std::vector<screenRect> monitors() override;

 private:
  static void changed(GdkScreen*, gpointer self);
  void refresh();

  std::mutex mu_;
  std::vector<screenRect> monitors_;
  gulong handler_ = 0;
};

class GtkMainWindow final : public MainWindow {
 public:
  // `close` decides what a close request means: true lets the window close. While `keepVisible`
  // answers true, hiding keeps the page running as if it were seen.
  GtkMainWindow(WebView& host, std::function<bool()> close, std::function<bool()> keepVisible);
  ~GtkMainWindow() override;
  GtkMainWindow(const GtkMainWindow&) = delete;
  GtkMainWindow& operator=(const GtkMainWindow&) = delete;

  void showAndRaise() override;
  void hide() override;
  void minimise() override;
  void maximise() override;
  void restore() override;
  bool maximised() override;
  bool visible() override;
  void beginMove() override;
  void beginResize(resizeEdge edge) override;
  void requestClose() override;
  void setFullscreen(bool on) override;
  std::optional<windowPlacement> placement() override;
  void place(const winPos& p) override;

  // The X window, for the list of the desktop's windows.
  windowId xid();
  void keepAbove(bool on);

 private:
  struct frame {
    int left = 0, right = 0, top = 0, bottom = 0;
    bool operator==(const frame&) const = default;
  };
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean onConfigure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean onState(GtkWidget*, GdkEventWindowState* e, gpointer self);
  static gboolean onProperty(GtkWidget*, GdkEventProperty* e, gpointer self);
  static void onPressed(GtkGestureMultiPress* g, gint, gdouble, gdouble, gpointer self);
  static void onMapped(GtkWidget*, gpointer self);
  // The window manager's frame around the client area, once it has announced it.
  std::optional<frame> frameNow();
  // Takes the window's state and, after a move, a resize or a new frame, its normal rectangle into
  // the snapshot; applies a placement that waited for the frame.
  void update(bool configured);

  WebView& host_;
  GtkWindow* win_;
  std::function<bool()> close_, keepVisible_;
  GtkGesture* presses_ = nullptr;
  gulong handlers_[6] = {};
  // The press that may start a move or resize: the window manager wants its button, place and time.
  struct {
    guint button = 0;
    gdouble x = 0, y = 0;
    guint32 time = 0;
  } press_;
  // A placement to apply once the window manager announces the frame, outer size known only then.
  std::optional<winPos> pending_;
  std::optional<frame> frame_;  // as last seen
  // The normal rectangle when full screen began.
  std::optional<winPos> beforeFullscreen_;

  // Read by the placement watcher on its worker; written on the UI thread.
  std::mutex mu_;
  GdkWindowState state_ = GdkWindowState(0);
  winPos normal_;
  bool visible_ = false;
};

}  // namespace talvorn
