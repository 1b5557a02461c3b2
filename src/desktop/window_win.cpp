#include "desktop/window_win.h"

#include "base/utf16_win32.h"

namespace talvorn {

void WinMainWindow::showAndRaise() {
  // SW_RESTORE on a hidden maximised window would also unmaximise it: restore only from the taskbar.
  ShowWindow(window_, IsIconic(window_) ? SW_RESTORE : SW_SHOW);
  SetForegroundWindow(window_);
}

void WinMainWindow::hide() {
  ShowWindow(window_, SW_HIDE);
}

void WinMainWindow::minimise() {
  ShowWindow(window_, SW_MINIMIZE);
}

void WinMainWindow::maximise() {
  ShowWindow(window_, SW_MAXIMIZE);
}

void WinMainWindow::restore() {
  ShowWindow(window_, SW_RESTORE);
}

bool WinMainWindow::maximised() {
  return IsZoomed(window_);
}

bool WinMainWindow::visible() {
  return IsWindowVisible(window_);
}

void WinMainWindow::beginMove() {
  // Windows runs the move with the mouse from here, as if the caption had been pressed.
  ReleaseCapture();
  SendMessageW(window_, WM_NCLBUTTONDOWN, HTCAPTION, 0);
}

void WinMainWindow::beginResize(resizeEdge edge) {
  WPARAM hit = HTTOP;
  if (edge == resizeEdge::topLeft) hit = HTTOPLEFT;
  if (edge == resizeEdge::topRight) hit = HTTOPRIGHT;
  ReleaseCapture();
  SendMessageW(window_, WM_NCLBUTTONDOWN, hit, 0);
}

void WinMainWindow::requestClose() {
  PostMessageW(window_, WM_CLOSE, 0, 0);
}

void WinMainWindow::setFullscreen(bool on) {
  if (fullscreen_ == on) return;  // a second "on" must not overwrite what is put back
  constexpr UINT flags = SWP_NOZORDER | SWP_FRAMECHANGED | SWP_SHOWWINDOW;
  // Set before the frame is recomputed: the caption removal must not run on the bare window.
  fullscreen_ = on;
  if (on) {
    savedStyle_ = GetWindowLongPtrW(window_, GWL_STYLE);
    GetWindowRect(window_, &savedRect_);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(MonitorFromWindow(window_, MONITOR_DEFAULTTONEAREST), &mi);
    SetWindowLongPtrW(window_, GWL_STYLE, savedStyle_ & ~static_cast<LONG_PTR>(WS_OVERLAPPEDWINDOW));
    const RECT& m = mi.rcMonitor;  // the whole monitor, over the taskbar too
    SetWindowPos(window_, nullptr, m.left, m.top, m.right - m.left, m.bottom - m.top, flags);
    return;
  }
  SetWindowLongPtrW(window_, GWL_STYLE, savedStyle_);
  const RECT& r = savedRect_;
  SetWindowPos(window_, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, flags);
}

std::optional<windowPlacement> WinMainWindow::placement() {
  WINDOWPLACEMENT wp{};
  wp.length = sizeof wp;
  if (!GetWindowPlacement(window_, &wp)) return std::nullopt;
  windowPlacement p;
  p.normal = {wp.rcNormalPosition.left, wp.rcNormalPosition.top, wp.rcNormalPosition.right,
              wp.rcNormalPosition.bottom, false};
  switch (wp.showCmd) {
    case SW_SHOWMAXIMIZED:
      p.state = windowPlacement::shown::maximised;
      break;
    case SW_SHOWMINIMIZED:
    case SW_MINIMIZE:
      p.state = windowPlacement::shown::minimised;
      break;
    case SW_HIDE:
      p.state = windowPlacement::shown::hidden;
      break;
    default:
      p.state = windowPlacement::shown::normal;
  }
  return p;
}

void WinMainWindow::place(const winPos& p) {
  static_assert(sizeof(WINDOWPLACEMENT) == 44);
  WINDOWPLACEMENT wp{};
  wp.length = sizeof wp;
  wp.showCmd = p.Max ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL;
  wp.rcNormalPosition = {p.L, p.T, p.R, p.B};
  SetWindowPlacement(window_, &wp);
}

std::vector<screenRect> placementMonitors(std::vector<screenRect> screen, const screenRect& primaryWork) {
  // The primary monitor's top-left corner is the screen's origin.
  for (auto& m : screen) {
    m.L -= primaryWork.L;
    m.R -= primaryWork.L;
    m.T -= primaryWork.T;
    m.B -= primaryWork.T;
  }
  return screen;
}

std::vector<screenRect> WinMonitors::monitors() {
  std::vector<screenRect> screen;
  EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR m, HDC, LPRECT, LPARAM into) -> BOOL {
        MONITORINFO mi{};
        mi.cbSize = sizeof mi;
        if (GetMonitorInfoW(m, &mi)) {
          const RECT& r = mi.rcMonitor;
          reinterpret_cast<std::vector<screenRect>*>(into)->push_back({r.left, r.top, r.right, r.bottom});
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&screen));
  MONITORINFO primary{};
  primary.cbSize = sizeof primary;
  if (!GetMonitorInfoW(MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), &primary)) return screen;
  const RECT& w = primary.rcWork;
  return placementMonitors(std::move(screen), {w.left, w.top, w.right, w.bottom});
}

namespace {

std::optional<topWindow> describe(HWND w) {
  if (!IsWindow(w)) return std::nullopt;
  topWindow t;
  t.id = idOf(w);
  // Reads the text Windows keeps without sending WM_GETTEXT: a worker asking about the program's
  // own window must not wait for the UI thread, nor for a hung program.
  wchar_t text[512];
  const int n = InternalGetWindowText(w, text, static_cast<int>(std::size(text)));
  t.title = narrow(std::wstring_view(text, n > 0 ? static_cast<std::size_t>(n) : 0));
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  t.process = pid;
  t.visible = IsWindowVisible(w);
  wchar_t cls[256];
  const int c = GetClassNameW(w, cls, static_cast<int>(std::size(cls)));
  t.windowClass = narrow(std::wstring_view(cls, c > 0 ? static_cast<std::size_t>(c) : 0));
  return t;
}

}  // namespace

std::vector<topWindow> WinWindows::windows() {
  std::vector<HWND> handles;
  // EnumWindows gives the top-level windows in z-order, topmost first.
  EnumWindows(
      [](HWND w, LPARAM into) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(into)->push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&handles));
  std::vector<topWindow> out;
  out.reserve(handles.size());
  for (HWND w : handles)
    if (auto t = describe(w)) out.push_back(std::move(*t));
  return out;
}

std::optional<topWindow> WinWindows::find(windowId id) {
  return describe(windowOf(id));
}

std::optional<windowId> WinWindows::foreground() {
  HWND w = GetForegroundWindow();
  if (!w) return std::nullopt;
  return idOf(w);
}

std::uint64_t WinWindows::ownProcess() {
  return GetCurrentProcessId();
}

void WinWindows::setAbove(windowId id, bool on) {
  SetWindowPos(windowOf(id), on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
               SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE);
}

}  // namespace talvorn
