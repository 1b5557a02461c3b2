#pragma once
// The notification-area icon on Windows: one record, filled once and changed in place, its pictures,
// its balloons, its clicks and its menu. UI thread only.
#include <windows.h>

#include <shellapi.h>

#include <functional>
#include <map>
#include <string>

#include "desktop/ports.h"

namespace talvorn {

// The icon's own message: the window procedure hands it to `WinTray::callback`.
inline constexpr UINT trayCallbackMessage = WM_APP + 1;

// What the tray asks of the shell; tests put recorders in their place.
struct trayShell {
  std::function<BOOL(DWORD message, NOTIFYICONDATAW* record)> notifyIcon = Shell_NotifyIconW;
  // Shows the menu at the point, owned by the window; the chosen id, 0 when dismissed.
  std::function<int(HMENU menu, HWND owner, POINT at)> trackMenu = [](HMENU menu, HWND owner, POINT at) {
    return static_cast<int>(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, at.x,
                                           at.y, 0, owner, nullptr));
  };
};

// Copies UTF-8 into a fixed UTF-16 array with its NUL; a text too long keeps what fits without
// splitting a surrogate pair.
void copyUTF16(wchar_t* to, std::size_t capacity, const std::string& utf8);

class WinTray final : public TrayIcon, public Notifier {
 public:
  // Adds the icon for `window` with the picture of resource 1 of `module`, the tooltip "TALVORN".
  WinTray(HWND window, HINSTANCE module, const desktopEvents& events, trayShell shell = {});
  // Removes the icon; the pictures made for it go with it.
  ~WinTray() override;

  bool shown() override { return shown_; }
  void setTip(const std::string& text) override;
  void setPicture(const std::string& name) override;
  void remove() override;
  void notify(const std::string& title, const std::string& text) override;

  // The icon's message: the mouse message in the low word of `lp`. Clicks and the menu.
  void callback(LPARAM lp);
  // The taskbar came back (Explorer restarted): the icon goes on it again, as it stands.
  void readd();

 private:
  // Changes the part of the record named by `flags`; a failure means the icon is gone from the
  // taskbar, so it is added again.
  void modify(UINT flags);
  HICON picture(const std::string& name);
  void showMenu();

  HWND window_;
  const desktopEvents& events_;
  trayShell shell_;
  NOTIFYICONDATAW record_{};
  HICON fallback_ = nullptr;  // shared resource icon: not destroyed
  std::map<std::string, HICON> pictures_;
  bool shown_ = false;
  bool removed_ = false;
};

}  // namespace talvorn
