#include "desktop/desktop_win.h"

#include "base/startlog.h"

namespace talvorn {
namespace {

// The object behind the window's procedure, under a name of its own beside the host's.
constexpr const wchar_t* desktopProperty = L"talvorn.desktop";

// The frame in the page's colours. dwmapi is loaded here only: Windows without it keeps its frame.
void darkFrame(HWND window) {
  HMODULE dwm = LoadLibraryExW(L"dwmapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!dwm) return;
  using setAttributeFn = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
  if (auto set = reinterpret_cast<setAttributeFn>(
          reinterpret_cast<void*>(GetProcAddress(dwm, "DwmSetWindowAttribute")))) {
    const DWORD dark = 1, caption = 0x00160B0D;  // #0d0b16 as 0x00BBGGRR
    set(window, 20, &dark, sizeof dark);         // immersive dark mode
    set(window, 35, &caption, sizeof caption);   // caption colour
  }
  FreeLibrary(dwm);
}

}  // namespace

WinDesktop::WinDesktop(HWND window, HINSTANCE module, desktopEvents events, trayShell shell)
    : window_(window),
      events_(std::move(events)),
      main_(window),
      autostart_(platformAutostart()),
      taskbarCreated_(RegisterWindowMessageW(L"TaskbarCreated")) {
  darkFrame(window_);
  SetPropW(window_, desktopProperty, this);
  previous_ = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&WinDesktop::procedure)));
  // A second instance without elevation may hand over a link to an elevated first one.
  ChangeWindowMessageFilterEx(window_, WM_COPYDATA, MSGFLT_ALLOW, nullptr);
  // An elevated program would not hear Explorer's restart otherwise, and its icon would stay lost.
  if (taskbarCreated_) ChangeWindowMessageFilterEx(window_, taskbarCreated_, MSGFLT_ALLOW, nullptr);
  // The frame is computed again, now without the caption.
  SetWindowPos(window_, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_FRAMECHANGED);
  tray_.emplace(window_, module, events_, std::move(shell));
}

WinDesktop::~WinDesktop() {
  if (IsWindow(window_)) {
    SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous_));
    RemovePropW(window_, desktopProperty);
  }
  tray_.reset();
}

LRESULT CALLBACK WinDesktop::procedure(HWND window, UINT message, WPARAM wp, LPARAM lp) {
  auto* me = static_cast<WinDesktop*>(GetPropW(window, desktopProperty));
  if (!me) return DefWindowProcW(window, message, wp, lp);
  return me->handle(message, wp, lp);
}

LRESULT WinDesktop::handle(UINT message, WPARAM wp, LPARAM lp) {
  auto pass = [&] { return CallWindowProcW(previous_, window_, message, wp, lp); };
  if (message == taskbarCreated_ && taskbarCreated_ != 0) {
    if (tray_) tray_->readd();
    return pass();
  }
  switch (message) {
    case WM_CLOSE:
      // Hidden or minimised by the close rules; otherwise the host destroys the window.
      if (!events_.close()) return 0;
      return pass();
    case WM_ENDSESSION:
      if (wp) startLog("windows shutdown -> exit");
      return pass();
    case WM_COPYDATA:
      if (onCopyData && lp && onCopyData(*reinterpret_cast<const COPYDATASTRUCT*>(lp))) return 1;
      return pass();
    case WM_NCCALCSIZE:
      if (wp && !main_.fullscreen()) return withoutCaption(wp, lp);
      return pass();
    case trayCallbackMessage:
      if (tray_) tray_->callback(lp);
      return 0;
  }
  return pass();
}

LRESULT WinDesktop::withoutCaption(WPARAM wp, LPARAM lp) {
  auto* params = reinterpret_cast<NCCALCSIZE_PARAMS*>(lp);
  const LONG top = params->rgrc[0].top;
  const LRESULT r = CallWindowProcW(previous_, window_, WM_NCCALCSIZE, wp, lp);
  // The client area reaches the top edge; the left, right and bottom sizing borders stay.
  params->rgrc[0].top = top;
  // A maximised window lies partly beyond the monitor: its content starts at the monitor's edge.
  if (IsZoomed(window_))
    params->rgrc[0].top += GetSystemMetrics(SM_CYFRAME) + GetSystemMetrics(SM_CXPADDEDBORDER);
  return r;
}

}  // namespace talvorn
