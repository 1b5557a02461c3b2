// The Windows desktop against Wine's Win32 on a private X server: the tray icon's record as the shell
// receives it, its clicks and menu, the window procedure in front of a plain window of the test (which
// plays the host's procedure), the window commands, placement, full screen and always-on-top.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/startlog.h"
#include "base/utf16_win32.h"
#include "desktop/desktop_win.h"
#include "desktop/placement.h"

namespace talvorn {
namespace {

// What the host's procedure saw, and what it answers the messages it keeps.
struct hostSeen {
  // Each message the host kept, with its wParam, in the order the procedure received them; SetUp
  // clears it before every test.
  std::vector<std::pair<UINT, WPARAM>> messages;
  // A linear search that is true when any recorded message matches both the message and the
  // wParam, so the order in which they arrived does not matter.
  bool has(UINT m, WPARAM wp) const {
    for (auto& [msg, w] : messages)
      if (msg == m && w == wp) return true;
    return false;
  }
};
// Global because hostProcedure is a plain function with no object to hold it; every window of the
// test class writes here.
hostSeen seen;
// A value no other path returns, so a result of 7 shows the message went on to the host rather
// than being answered in front of it.
constexpr LRESULT hostAnswer = 7;

// Plays the host's own window procedure; the desktop is placed in front of it, and the frame test
// checks that it is back once the desktop is gone.
LRESULT CALLBACK hostProcedure(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  switch (m) {
    case WM_NCLBUTTONDOWN:  // recorded only: Windows' own move loop would wait for the mouse
    // Stands for any message the desktop has no reason to keep, so a test can see it was passed
    // on.
    case WM_APP + 5:
      seen.messages.emplace_back(m, wp);
      return 0;
    // These two are answered with hostAnswer, so a test can tell whether the desktop answered them
    // itself or passed them on.
    case WM_COPYDATA:
    case WM_ENDSESSION:
      seen.messages.emplace_back(m, wp);
      return hostAnswer;
  }
  // Everything else falls through to DefWindowProcW, whose default for WM_CLOSE destroys the
  // window; the close test relies on that once closing is allowed.
  return DefWindowProcW(h, m, wp, lp);
}

// Creates and shows an overlapped window of the test class; it defaults to 800 by 600 at 200,150.
HWND makeWindow(const wchar_t* title, int x = 200, int y = 150, int w = 800, int h = 600) {
  // The static lambda registers the class once per process, and later calls reuse its result;
  // every window therefore runs hostProcedure.
  static const bool registered = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = hostProcedure;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"talvorn-test-host";
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    return RegisterClassW(&wc) != 0;
  }();
  // EXPECT rather than ASSERT, because ASSERT returns void and this function returns the handle.
  EXPECT_TRUE(registered);
  HWND hwnd = CreateWindowExW(0, L"talvorn-test-host", title, WS_OVERLAPPEDWINDOW, x, y, w, h, nullptr,
                              nullptr, GetModuleHandleW(nullptr), nullptr);
  // The window is shown so that visibility, hit testing and the foreground have a real window to
  // act on.
  ShowWindow(hwnd, SW_SHOW);
  UpdateWindow(hwnd);
  return hwnd;
}

// Drains what is queued and returns at once without waiting; posted commands run only when this is
// called.
void pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// One call to the shell as it was made: the message and a copy of the record at that moment.
struct shellCall {
  DWORD message;
  // A copy taken when the call is made, so later changes to the desktop's record do not alter what
  // was seen.
  NOTIFYICONDATAW record;
};

// One item of a menu as Windows holds it.
struct shownItem {
  UINT id;
  std::wstring text;
  UINT state;  // MF_CHECKED, MF_GRAYED, MF_SEPARATOR bits
};

// Every test gets a fresh plain window; the desktop is built only by make(), so a test can first
// look at the window as the host left it.
class WinDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seen = {};
    hwnd = makeWindow(L"TALVORN");
    ASSERT_TRUE(hwnd);
  }
  void TearDown() override {
    // The desktop goes first, while the window it wraps still exists; a test may already have let
    // the window close.
    desktop.reset();
    if (IsWindow(hwnd)) DestroyWindow(hwnd);
    // Runs the messages that destruction left in the queue, so none reach the next test's window.
    pump();
  }

  void make() {
    trayShell shell;
    // The fake shell records every call and succeeds only when shellUp is set. For example, with
    // shellUp and iconThere both true, NIM_ADD gets FALSE but NIM_MODIFY gets TRUE.
    shell.notifyIcon = [this](DWORD message, NOTIFYICONDATAW* r) {
      calls.push_back({message, *r});
      const bool exists = message == NIM_ADD && iconThere;  // the shell refuses a second icon
      return shellUp && !exists ? TRUE : FALSE;
    };
    // The fake tracker reads the menu back through Windows' own calls while it still exists, then
    // returns choice as the chosen id; 0 stands for a dismissed menu.
    shell.trackMenu = [this](HMENU menu, HWND owner, POINT) {
      shownMenu = menu;
      menuOwner = owner;
      items.clear();
      for (int i = 0; i < GetMenuItemCount(menu); ++i) {
        // Texts longer than 127 units are cut by GetMenuStringW; the test's menu texts are far
        // shorter.
        wchar_t text[128] = {};
        GetMenuStringW(menu, i, text, 128, MF_BYPOSITION);
        items.push_back({GetMenuItemID(menu, i), text, GetMenuState(menu, i, MF_BYPOSITION)});
      }
      return choice;
    };
    // In order: activation is counted, the menu is supplied from the fixture, each choice is
    // recorded as its number, a close request is counted and answered with letClose, and the last
    // event always answers false.
    desktopEvents events{
        [this] { ++activations; },
        [this] { return menu; },
        [this](menuId id) { chosen.push_back(static_cast<int>(id)); },
        [this] {
          ++closes;
          return letClose;
        },
        [] { return false; },
    };
    // Building the desktop already makes one call to the shell to add the icon, as the first tray
    // test counts.
    desktop =
        std::make_unique<WinDesktop>(hwnd, GetModuleHandleW(nullptr), std::move(events), std::move(shell));
  }

  // The caller must have at least one recorded call, since back() on an empty vector is undefined.
  const shellCall& last() { return calls.back(); }
  RECT windowRect() {
    RECT r;
    GetWindowRect(hwnd, &r);
    return r;
  }
  // The client area in screen coordinates.
  RECT clientRect() {
    RECT c;
    GetClientRect(hwnd, &c);
    // A RECT is laid out as two POINTs, so mapping two points converts both the left-top and
    // right-bottom corners to screen coordinates.
    MapWindowPoints(hwnd, nullptr, reinterpret_cast<POINT*>(&c), 2);
    return c;
  }

  HWND hwnd = nullptr;
  std::unique_ptr<WinDesktop> desktop;
  std::vector<shellCall> calls;
  // shellUp false makes every shell call fail; iconThere makes only NIM_ADD fail, as a shell that
  // already holds the icon does.
  bool shellUp = true, iconThere = false;
  std::vector<menuItem> menu;
  // The id the fake menu returns.
  int choice = 0;
  HMENU shownMenu = nullptr;
  HWND menuOwner = nullptr;
  std::vector<shownItem> items;
  int activations = 0, closes = 0;
  // The answer the close event gives.
  bool letClose = false;
  std::vector<int> chosen;
};

// The capacity counts the terminating NUL. In the row with 70 letters and capacity 64, the copy
// keeps 63 letters and a NUL, and no surrogate pair is ever split.
TEST(WinTrayText, CopiesIntoTheFixedArraysWithoutSplittingACharacter) {
  const std::string emoji = "\xF0\x9F\x8E\xA7";  // one character, two UTF-16 units
  struct row {
    std::string text;
    std::size_t capacity;
    std::wstring want;
  } rows[] = {
      {"TALVORN", 128, L"TALVORN"},
      {std::string(70, 'a'), 64, std::wstring(63, L'a')},
      {"ab" + emoji, 5, L"ab\xD83C\xDFA7"},
      {"abc" + emoji, 5, L"abc"},  // the pair would need units 4 and 5; the NUL keeps the last
      {"\xD9\x81\xD8\xA7", 2, L"\x0641"},
      {"", 4, L""},
  };
  for (const auto& r : rows) {
    // The buffer is filled with 'x' first, so the loop below proves that every unit after the text
    // was zeroed, not just the first one.
    std::vector<wchar_t> to(r.capacity, L'x');
    copyUTF16(to.data(), to.size(), r.text);
    // The wstring stops at the first NUL, so this compares only the copied text.
    EXPECT_EQ(std::wstring(to.data()), r.want) << r.text;
    for (std::size_t i = r.want.size(); i < to.size(); ++i) EXPECT_EQ(to[i], L'\0') << r.text << " at " << i;
  }
}

TEST_F(WinDesktopTest, IconRecordCarriesTheStateOnePartPerCall) {
  make();
  ASSERT_EQ(calls.size(), 1u);
  const auto& added = calls[0];
  EXPECT_EQ(added.message, static_cast<DWORD>(NIM_ADD));
  EXPECT_EQ(added.record.cbSize, 976u);
  EXPECT_EQ(added.record.hWnd, hwnd);
  EXPECT_EQ(added.record.uID, 1u);
  // The callback message is the one the later tests send to the window, with the icon id 1 as
  // wParam and the mouse message as lParam.
  EXPECT_EQ(added.record.uCallbackMessage, 0x8001u);
  EXPECT_EQ(added.record.uFlags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
  EXPECT_EQ(std::wstring(added.record.szTip), L"TALVORN");
  EXPECT_TRUE(desktop->tray().shown());

  desktop->tray().setTip("TALVORN \xE2\x80\x94 in voice");
  EXPECT_EQ(last().message, static_cast<DWORD>(NIM_MODIFY));
  // A change carries only its own part's flag, so the shell leaves the rest of the icon as it
  // stood.
  EXPECT_EQ(last().record.uFlags, static_cast<UINT>(NIF_TIP));
  EXPECT_EQ(std::wstring(last().record.szTip), L"TALVORN \x2014 in voice");

  // Pictures are made once per name at the small-icon size.
  desktop->tray().setPicture("mute");
  EXPECT_EQ(last().record.uFlags, static_cast<UINT>(NIF_ICON));
  const HICON mute = last().record.hIcon;
  ASSERT_TRUE(mute);
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(mute, &info));
  BITMAP bm{};
  // A monochrome icon has no colour bitmap, so its size is read from the mask instead.
  GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bm, &bm);
  EXPECT_EQ(bm.bmWidth, GetSystemMetrics(SM_CXSMICON));
  // GetIconInfo creates both bitmaps for the caller, who must delete them.
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  desktop->tray().setPicture("deaf");
  // A different name gives a different handle, and asking for the same name again returns the
  // first handle, so the pictures are kept per name.
  EXPECT_NE(last().record.hIcon, mute);
  desktop->tray().setPicture("mute");
  EXPECT_EQ(last().record.hIcon, mute);
  desktop->tray().setPicture("nosuchpicture");
  EXPECT_TRUE(last().record.hIcon) << "a picture the program lacks shows the program's own";
  EXPECT_NE(last().record.hIcon, mute);

  // A 70-unit title is cut to 63 units, because szInfoTitle holds 64 units including the NUL.
  desktop->notifier().notify(std::string(70, 't'), "text");
  EXPECT_EQ(last().record.uFlags, static_cast<UINT>(NIF_INFO));
  EXPECT_EQ(last().record.dwInfoFlags, 0x24u);
  EXPECT_EQ(std::wstring(last().record.szInfoTitle), std::wstring(63, L't'));
  EXPECT_EQ(std::wstring(last().record.szInfo), L"text");

  desktop->tray().remove();
  EXPECT_EQ(last().message, static_cast<DWORD>(NIM_DELETE));
  EXPECT_FALSE(desktop->tray().shown());
  // Once the icon is removed, neither a change nor the desktop's destruction makes another shell
  // call.
  const auto count = calls.size();
  desktop->tray().setTip("after");
  desktop.reset();
  EXPECT_EQ(calls.size(), count) << "nothing reaches the shell once the icon is removed";
}

TEST_F(WinDesktopTest, IconComesBackWhenTheTaskbarIsCreatedAgain) {
  // A registered message has the same id for the same name in every process, so the test sends the
  // very message the desktop listens for.
  const UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  shellUp = false;  // no taskbar yet
  make();
  EXPECT_FALSE(desktop->tray().shown());
  const auto before = calls.size();
  desktop->tray().setTip("TALVORN \xE2\x80\x94 mic muted");
  // With the shell down, the change fails and the desktop tries to add the icon again, which also
  // fails, so the icon stays not shown.
  ASSERT_GT(calls.size(), before + 1);
  EXPECT_EQ(calls[before].message, static_cast<DWORD>(NIM_MODIFY));
  EXPECT_EQ(calls[before + 1].message, static_cast<DWORD>(NIM_ADD))
      << "a failed change tries to put the icon back";
  EXPECT_FALSE(desktop->tray().shown());

  shellUp = true;
  // SendMessageW runs the procedure at once, so the icon is added again before the call returns.
  SendMessageW(hwnd, taskbarCreated, 0, 0);
  EXPECT_TRUE(desktop->tray().shown());
  EXPECT_EQ(last().message, static_cast<DWORD>(NIM_ADD));
  EXPECT_EQ(last().record.uFlags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
  EXPECT_EQ(std::wstring(last().record.szTip), L"TALVORN \x2014 mic muted")
      << "the icon comes back as it stood";

  // Explorer says so also after a DPI change, while the icon is still there.
  iconThere = true;
  desktop->tray().setPicture("deaf");
  SendMessageW(hwnd, taskbarCreated, 0, 0);
  EXPECT_TRUE(desktop->tray().shown());
  EXPECT_EQ(last().message, static_cast<DWORD>(NIM_MODIFY));
  EXPECT_EQ(last().record.uFlags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));

  // Setting the icon's picture now fails, and shown() reports the icon as absent.
  shellUp = false;  // Explorer ended: the next change finds the icon gone
  desktop->tray().setPicture("base");
  EXPECT_FALSE(desktop->tray().shown());
}

// The shell and the menu of Windows itself: the icon is taken, and the menu answers with the chosen
// item's id (keys posted before the right click reach the menu's own loop).
TEST_F(WinDesktopTest, RealShellTakesTheIconAndTheMenuAnswersTheChoice) {
  std::vector<int> picked;
  desktopEvents events{[] {},
                       [] {
                         return std::vector<menuItem>{{false, menuId::liteMode, "Lite mode", false, false},
                                                      {false, menuId::quit, "Quit", false, false}};
                       },
                       [&](menuId id) { picked.push_back(static_cast<int>(id)); }, [] { return true; },
                       [] { return false; }};
  // The constructor without a shell argument talks to Wine's real shell and tracks Windows' own
  // popup menu.
  WinDesktop real(hwnd, GetModuleHandleW(nullptr), events);
  EXPECT_TRUE(real.tray().shown());
  real.tray().setPicture("deaf");
  real.notifier().notify("TALVORN", "balloon");
  EXPECT_TRUE(real.tray().shown());

  // The keys are posted, not sent, so they wait in the queue until the menu's modal loop reads
  // them. Two downs reach the second item, Quit, whose id 9 is reported.
  for (WPARAM key : {VK_DOWN, VK_DOWN, VK_RETURN}) PostMessageW(hwnd, WM_KEYDOWN, key, 0);
  // Plays the shell's right-click notification; SendMessageW returns only after the menu has
  // closed.
  SendMessageW(hwnd, 0x8001, 1, WM_RBUTTONUP);
  EXPECT_EQ(picked, std::vector<int>{9});
  PostMessageW(hwnd, WM_KEYDOWN, VK_ESCAPE, 0);
  SendMessageW(hwnd, 0x8001, 1, WM_RBUTTONUP);
  EXPECT_EQ(picked, std::vector<int>{9}) << "a dismissed menu chooses nothing";
}

TEST_F(WinDesktopTest, ClicksActivateAndTheRightClickShowsTheMenuAsItStands) {
  make();
  // Each mouse message returns 0, but only two of the four count as an activation.
  for (UINT click : {WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_MOUSEMOVE, WM_LBUTTONDOWN})
    EXPECT_EQ(SendMessageW(hwnd, 0x8001, 1, click), 0);
  EXPECT_EQ(activations, 2);

  // Fields: separator flag, id, text, then checked and greyed. For example, the third item {true,
  // true} reads back as MF_CHECKED|MF_GRAYED, and the fourth {true, false} reads back as
  // MF_CHECKED only.
  menu = {{false, menuId::open, "Open TALVORN", false, false},
          {true, menuId::open, "", false, false},
          {false, menuId::mute, "Mute microphone", true, true},
          {false, menuId::liteMode, "\xD8\xAD\xD8\xA7\xD9\x84\xD8\xAA", true, false},
          {false, menuId::quit, "Quit", false, true}};
  // 40 is the id the fourth item, lite mode, receives in the built menu, so returning it makes the
  // desktop report that item.
  choice = 40;
  EXPECT_EQ(SendMessageW(hwnd, 0x8001, 1, WM_RBUTTONUP), 0);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(menuOwner, hwnd);
  EXPECT_EQ(items[0].id, 1u);
  EXPECT_EQ(items[0].text, L"Open TALVORN");
  EXPECT_EQ(items[0].state & (MF_CHECKED | MF_GRAYED), 0u);
  EXPECT_TRUE(items[1].state & MF_SEPARATOR);
  EXPECT_EQ(items[2].state & (MF_CHECKED | MF_GRAYED), static_cast<UINT>(MF_CHECKED | MF_GRAYED));
  EXPECT_EQ(items[3].id, 40u);
  EXPECT_EQ(items[3].text, L"\x062D\x0627\x0644\x062A");
  EXPECT_EQ(items[3].state & (MF_CHECKED | MF_GRAYED), static_cast<UINT>(MF_CHECKED));
  EXPECT_EQ(items[4].id, 9u);
  EXPECT_EQ(items[4].state & (MF_CHECKED | MF_GRAYED), static_cast<UINT>(MF_GRAYED));
  EXPECT_FALSE(IsMenu(shownMenu)) << "the menu is destroyed after use";
  EXPECT_EQ(chosen, std::vector<int>{40});

  choice = 0;  // dismissed
  SendMessageW(hwnd, 0x8001, 1, WM_RBUTTONUP);
  EXPECT_EQ(chosen, std::vector<int>{40});
}

TEST_F(WinDesktopTest, ProcedureAnswersCloseSessionEndAndCopyData) {
  make();
  letClose = false;
  // The close event answers false, so the procedure returns 0 without passing the message on, and
  // the window survives.
  EXPECT_EQ(SendMessageW(hwnd, WM_CLOSE, 0, 0), 0);
  EXPECT_TRUE(IsWindow(hwnd)) << "the close rules hid or minimised it";

  const std::string line = "windows shutdown -> exit";
  // Deleting the log first means the count of the line below reflects this test alone.
  DeleteFileW(widen(startLogPath()).c_str());
  // FALSE means the session does not end, so it must not be logged; only the TRUE message writes
  // the line.
  SendMessageW(hwnd, WM_ENDSESSION, FALSE, 0);
  SendMessageW(hwnd, WM_ENDSESSION, TRUE, 0);
  EXPECT_TRUE(seen.has(WM_ENDSESSION, FALSE) && seen.has(WM_ENDSESSION, TRUE)) << "both go on to the host";
  std::ifstream log(startLogPath());
  std::string all(std::istreambuf_iterator<char>(log), {});
  // find equal to rfind means the line appears at most once; together with the next check, it
  // appears exactly once.
  EXPECT_EQ(all.find(line), all.rfind(line)) << "logged for a real end only";
  EXPECT_NE(all.find(line), std::string::npos);

  // Until onCopyData is set, copy data goes on to the host. Once set, a handler that returns true
  // is answered 1, and one that returns false sends the message on to the host.
  COPYDATASTRUCT cds{45613, 0, nullptr};
  const auto send = [&] { return SendMessageW(hwnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)); };
  EXPECT_EQ(send(), hostAnswer);
  desktop->onCopyData = [](const COPYDATASTRUCT& c) { return c.dwData == 45613; };
  EXPECT_EQ(send(), 1);
  cds.dwData = 1;
  EXPECT_EQ(send(), hostAnswer);

  SendMessageW(hwnd, WM_APP + 5, 3, 0);
  EXPECT_TRUE(seen.has(WM_APP + 5, 3)) << "other messages go on to the host";

  // Now the close event allows it, the message reaches DefWindowProcW and the window is destroyed;
  // closes counts both WM_CLOSE sends.
  letClose = true;
  SendMessageW(hwnd, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(hwnd)) << "the host's procedure destroys the window";
  EXPECT_EQ(closes, 2);
}

TEST_F(WinDesktopTest, FrameHasNoCaptionButKeepsItsSizingBorders) {
  // For WM_NCHITTEST, lParam packs screen coordinates, which is why the points come from
  // windowRect.
  const auto hit = [&](int x, int y) { return SendMessageW(hwnd, WM_NCHITTEST, 0, MAKELPARAM(x, y)); };
  RECT w = windowRect();
  const int midX = (w.left + w.right) / 2, midY = (w.top + w.bottom) / 2;
  // Checked before make(), so the test proves the desktop removes a caption that was really there.
  ASSERT_GT(clientRect().top, w.top + 10) << "the plain window has a caption to remove";
  ASSERT_NE(hit(midX, w.top + 2), HTCLIENT);

  make();
  w = windowRect();
  RECT c = clientRect();
  EXPECT_EQ(c.top, w.top) << "the client area reaches the top edge";
  EXPECT_GT(c.left, w.left);
  EXPECT_LT(c.right, w.right);
  EXPECT_LT(c.bottom, w.bottom);
  EXPECT_EQ(hit(midX, w.top + 2), HTCLIENT) << "the page draws its own title bar";
  EXPECT_EQ(hit(w.left + 1, midY), HTLEFT);
  EXPECT_EQ(hit(w.right - 2, midY), HTRIGHT);
  EXPECT_EQ(hit(midX, w.bottom - 2), HTBOTTOM);
  EXPECT_EQ(hit(w.right - 2, w.bottom - 2), HTBOTTOMRIGHT);

  desktop->window().maximise();
  w = windowRect();
  // A maximised window reaches past the monitor by the frame and the padded border, so the client
  // area starts that far below the window's top.
  EXPECT_EQ(clientRect().top, w.top + GetSystemMetrics(SM_CYFRAME) + GetSystemMetrics(SM_CXPADDEDBORDER))
      << "a maximised window starts below the part beyond the monitor";

  desktop->window().restore();
  desktop.reset();
  // SWP_FRAMECHANGED makes Windows recompute the non-client area, which now comes from the host's
  // procedure again.
  SetWindowPos(hwnd, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_FRAMECHANGED);
  EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(&hostProcedure));
  EXPECT_GT(clientRect().top, windowRect().top + 10) << "the host's own frame is back";
}

TEST_F(WinDesktopTest, CommandsMoveResizeCloseAndShow) {
  make();
  MainWindow& win = desktop->window();
  win.beginMove();
  // beginMove sends the host a caption press; the host only records it, so no move loop waits for
  // the mouse.
  EXPECT_TRUE(seen.has(WM_NCLBUTTONDOWN, HTCAPTION));
  // 12, 13 and 14 are the Win32 hit-test codes HTTOP, HTTOPLEFT and HTTOPRIGHT.
  const std::pair<resizeEdge, WPARAM> edges[] = {
      {resizeEdge::top, 12}, {resizeEdge::topLeft, 13}, {resizeEdge::topRight, 14}};
  for (auto [edge, hit] : edges) {
    win.beginResize(edge);
    EXPECT_TRUE(seen.has(WM_NCLBUTTONDOWN, hit)) << hit;
  }

  win.requestClose();
  EXPECT_EQ(closes, 0) << "posted, not sent: it runs on a later turn";
  pump();
  EXPECT_EQ(closes, 1);

  win.maximise();
  EXPECT_TRUE(win.maximised());
  win.hide();
  EXPECT_FALSE(win.visible());
  // Showing the window again after hiding or minimising it must bring it back maximised, not
  // restored.
  win.showAndRaise();
  EXPECT_TRUE(win.visible());
  EXPECT_TRUE(win.maximised()) << "coming back from the tray keeps the window maximised";
  win.minimise();
  EXPECT_TRUE(IsIconic(hwnd));
  win.showAndRaise();
  EXPECT_FALSE(IsIconic(hwnd));
  EXPECT_TRUE(win.maximised());
  win.restore();
  EXPECT_FALSE(win.maximised());
}

TEST_F(WinDesktopTest, PlacementRoundTripsOnTheMonitors) {
  make();
  MainWindow& win = desktop->window();
  const auto monitors = desktop->monitors().monitors();
  ASSERT_FALSE(monitors.empty());
  // The fields are L, T, R, B and whether maximised; the second rectangle is placed maximised but
  // must still come back as the normal rectangle.
  const winPos rects[] = {{120, 90, 920, 690, false}, {300, 200, 1000, 760, true}};
  for (const winPos& p : rects) {
    win.place(p);
    auto got = win.placement();
    ASSERT_TRUE(got);
    // The normal rectangle always comes back with its maximised flag false; the maximised state is
    // reported separately in state.
    EXPECT_EQ(got->normal, (winPos{p.L, p.T, p.R, p.B, false})) << p.L;
    EXPECT_EQ(got->state, p.Max ? windowPlacement::shown::maximised : windowPlacement::shown::normal);
    EXPECT_EQ(win.maximised(), p.Max);
    EXPECT_TRUE(touchesMonitor(got->normal, monitors));
  }
  win.minimise();
  EXPECT_EQ(win.placement()->state, windowPlacement::shown::minimised);
  // A rectangle this far out lies off every monitor the test display has, so it touches none.
  EXPECT_FALSE(touchesMonitor({5000, 5000, 5800, 5600}, monitors));
}

// Each monitor is shifted by the top-left corner of the primary work area. With a 60-wide taskbar
// on the left, x moves by -60, so the first monitor becomes -60..1860.
TEST(WinPlacementMonitors, AreMovedByThePrimaryWorkAreaCorner) {
  const std::vector<screenRect> screen{{0, 0, 1920, 1080}, {1920, -200, 3840, 880}};
  struct row {
    const char* taskbar;
    screenRect work;
    std::vector<screenRect> want;
  } rows[] = {
      {"bottom", {0, 0, 1920, 1040}, screen},
      {"left", {60, 0, 1920, 1080}, {{-60, 0, 1860, 1080}, {1860, -200, 3780, 880}}},
      {"top", {0, 40, 1920, 1080}, {{0, -40, 1920, 1040}, {1920, -240, 3840, 840}}},
  };
  for (const auto& r : rows) {
    // With a taskbar at the bottom, the corner is 0,0 and the monitors come back unchanged.
    const auto got = placementMonitors(screen, r.work);
    ASSERT_EQ(got.size(), r.want.size()) << r.taskbar;
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_TRUE(got[i].L == r.want[i].L && got[i].T == r.want[i].T && got[i].R == r.want[i].R &&
                  got[i].B == r.want[i].B)
          << r.taskbar << " monitor " << i;
  }
  // A window just right of a taskbar on the left is on the first monitor in placement terms: its
  // workspace rectangle starts at 0 while the monitor starts at -60.
  EXPECT_TRUE(touchesMonitor({0, 0, 800, 600}, placementMonitors(screen, {60, 0, 1920, 1080})));
}

TEST_F(WinDesktopTest, FullScreenCoversTheMonitorAndPutsTheFrameBack) {
  make();
  MainWindow& win = desktop->window();
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &mi);
  for (bool maximised : {false, true}) {
    if (maximised) win.maximise();
    const LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
    const RECT before = windowRect();

    win.setFullscreen(true);
    // Asking twice must not record the full-screen frame as the one to restore.
    win.setFullscreen(true);  // must not take the full-screen frame as the one to put back
    RECT now = windowRect(), client = clientRect();
    EXPECT_TRUE(EqualRect(&now, &mi.rcMonitor)) << maximised;
    // The client area equals the monitor, so no frame or caption is left inside it.
    EXPECT_TRUE(EqualRect(&client, &mi.rcMonitor)) << maximised << ": no frame, no caption, nothing cut";
    EXPECT_EQ(GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_OVERLAPPEDWINDOW, 0);

    win.setFullscreen(false);
    now = windowRect();
    // Leaving full screen brings back the exact style and rectangle, from a normal window and from
    // a maximised one alike.
    EXPECT_EQ(GetWindowLongPtrW(hwnd, GWL_STYLE), style) << maximised;
    EXPECT_TRUE(EqualRect(&now, &before)) << maximised;
  }
  win.restore();
  EXPECT_EQ(clientRect().top, windowRect().top) << "the caption stays removed after full screen";
}

TEST_F(WinDesktopTest, WindowsAreListedAndKeptAbove) {
  make();
  WindowList& list = desktop->windows();
  SetWindowTextW(hwnd, L"TALVORN \x2014 \x062A\x0633\x062A");
  HWND other = makeWindow(L"other", 50, 50, 400, 300);
  // Raising hwnd puts it above the window created after it, so the z-order check below has a known
  // answer.
  SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);

  const auto all = list.windows();
  // The index of a window in the list, or -1 when it is absent.
  auto at = [&](HWND h) {
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].id == idOf(h)) return static_cast<int>(i);
    return -1;
  };
  ASSERT_GE(at(hwnd), 0);
  ASSERT_GE(at(other), 0);
  EXPECT_LT(at(hwnd), at(other)) << "topmost first";
  const topWindow& me = all[at(hwnd)];
  // The title comes back as UTF-8 bytes of the same text.
  EXPECT_EQ(me.title, "TALVORN \xE2\x80\x94 \xD8\xAA\xD8\xB3\xD8\xAA");
  EXPECT_EQ(me.process, list.ownProcess());
  EXPECT_EQ(me.process, GetCurrentProcessId());
  EXPECT_TRUE(me.visible);
  EXPECT_EQ(me.windowClass, "talvorn-test-host");
  EXPECT_EQ(desktop->mainWindow(), idOf(hwnd));

  const auto topmost = [](HWND h) { return (GetWindowLongPtrW(h, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0; };
  const RECT before = windowRect();
  // setAbove makes only the given window topmost and clears it again, without moving or resizing
  // the other window.
  list.setAbove(idOf(other), true);
  EXPECT_TRUE(topmost(other));
  EXPECT_FALSE(topmost(hwnd));
  list.setAbove(idOf(other), false);
  EXPECT_FALSE(topmost(other));
  const RECT after = windowRect();
  EXPECT_TRUE(EqualRect(&before, &after));

  SetForegroundWindow(other);
  EXPECT_EQ(list.foreground(), idOf(other));
  DestroyWindow(other);
  // A destroyed window's id is no longer found.
  EXPECT_FALSE(list.find(idOf(other))) << "a closed window is gone";
}

}  // namespace
}  // namespace talvorn
