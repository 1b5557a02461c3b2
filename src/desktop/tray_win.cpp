#include "desktop/tray_win.h"

#include <cstring>

#include "base/utf16_win32.h"
#include "desktop/pictures.h"

namespace talvorn {

void copyUTF16(wchar_t* to, std::size_t capacity, const std::string& utf8) {
  if (capacity == 0) return;
  std::wstring w = widen(utf8);
  std::size_t n = w.size();
  if (n > capacity - 1) {
    n = capacity - 1;
    // Half a pair would show as a broken character.
    if (n > 0 && w[n - 1] >= 0xD800 && w[n - 1] <= 0xDBFF) --n;
  }
  std::memcpy(to, w.data(), n * sizeof(wchar_t));
  std::memset(to + n, 0, (capacity - n) * sizeof(wchar_t));
}

WinTray::WinTray(HWND window, HINSTANCE module, const desktopEvents& events, trayShell shell)
    : window_(window), events_(events), shell_(std::move(shell)) {
  // The program's own picture until the first state arrives, and whenever a state picture fails.
  fallback_ = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, 16, 16, 0));
  static_assert(sizeof(NOTIFYICONDATAW) == 976,
                "the full record, as the shell of every supported Windows reads it");
  record_.cbSize = sizeof record_;
  record_.hWnd = window_;
  record_.uID = 1;
  record_.uCallbackMessage = trayCallbackMessage;
  record_.hIcon = fallback_;
  copyUTF16(record_.szTip, std::size(record_.szTip), "TALVORN");
  readd();
}

WinTray::~WinTray() {
  remove();
  for (auto& [name, icon] : pictures_) DestroyIcon(icon);
  if (fallback_) DestroyIcon(fallback_);
}

void WinTray::readd() {
  if (removed_) return;
  record_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  // TaskbarCreated also comes while the icon is still there (after a DPI change): adding it then
  // fails, and it is brought up to date instead.
  shown_ = shell_.notifyIcon(NIM_ADD, &record_) || shell_.notifyIcon(NIM_MODIFY, &record_);
}

void WinTray::modify(UINT flags) {
  if (removed_) return;
  record_.uFlags = flags;
  if (shell_.notifyIcon(NIM_MODIFY, &record_)) {
    shown_ = true;
    return;
  }
  // Explorer went away or dropped the icon: put it back now if it can; else TaskbarCreated will.
  readd();
}

void WinTray::setTip(const std::string& text) {
  copyUTF16(record_.szTip, std::size(record_.szTip), text);
  modify(NIF_TIP);
}

HICON WinTray::picture(const std::string& name) {
  if (auto it = pictures_.find(name); it != pictures_.end()) return it->second;
  const int size = GetSystemMetrics(SM_CXSMICON);
  const std::string_view png = trayPicture(name, pictureSourceSize(size));
  if (png.empty()) return fallback_;
  HICON icon = CreateIconFromResourceEx(reinterpret_cast<BYTE*>(const_cast<char*>(png.data())),
                                        static_cast<DWORD>(png.size()), TRUE, 0x00030000, size, size, 0);
  // Not cached when it failed: the next state tries again.
  if (!icon) return fallback_;
  pictures_[name] = icon;
  return icon;
}

void WinTray::setPicture(const std::string& name) {
  record_.hIcon = picture(name);
  modify(NIF_ICON);
}

void WinTray::notify(const std::string& title, const std::string& text) {
  copyUTF16(record_.szInfoTitle, std::size(record_.szInfoTitle), title);
  copyUTF16(record_.szInfo, std::size(record_.szInfo), text);
  // The balloon shows the icon's own picture, large.
  record_.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
  modify(NIF_INFO);
}

void WinTray::remove() {
  if (removed_) return;
  removed_ = true;
  shown_ = false;
  record_.uFlags = 0;
  shell_.notifyIcon(NIM_DELETE, &record_);
}

void WinTray::callback(LPARAM lp) {
  switch (LOWORD(lp)) {
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
      if (events_.activate) events_.activate();
      return;
    case WM_RBUTTONUP:
      showMenu();
      return;
  }
}

void WinTray::showMenu() {
  if (!events_.menu) return;
  // Built anew each time: the marks show the state of this moment.
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  for (const menuItem& item : events_.menu()) {
    if (item.separator) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    UINT flags = MF_STRING;
    if (item.checked) flags |= MF_CHECKED;
    if (item.greyed) flags |= MF_GRAYED;
    AppendMenuW(menu, flags, static_cast<UINT_PTR>(item.id), widen(item.text).c_str());
  }
  POINT at{};
  GetCursorPos(&at);
  // Without the foreground the menu would not close when the user clicks elsewhere.
  SetForegroundWindow(window_);
  const int chosen = shell_.trackMenu(menu, window_, at);
  PostMessageW(window_, WM_NULL, 0, 0);
  DestroyMenu(menu);
  if (chosen != 0 && events_.choose) events_.choose(static_cast<menuId>(chosen));
}

}  // namespace talvorn
