#include "webhost/webview_win.h"

#include <windows.h>

#include <atomic>
#include <cmath>

#include "base/utf16_win32.h"
#include "webhost/browser_webview2.h"

namespace talvorn {
namespace {

// The dispatch queue's wake-up. It goes to the window rather than to the thread: a modal loop (a
// message box, the user dragging the frame, a menu) drops thread messages but dispatches this one.
constexpr UINT wakeMessage = WM_APP;
constexpr const wchar_t* windowClass = L"webview";
// The window's host object, under a name of its own: the window's user data stays free for the code
// that subclasses the window.
constexpr const wchar_t* hostProperty = L"talvorn.host";

class WinWebView final : public webviewBase {
 public:
  // The window goes without a word to this object, so without a quit message either: a host that
  // failed is destroyed before the program's message box, which a quit message would close at once.
  ~WinWebView() override {
    closeReplies();
    wakeTarget_ = nullptr;
    if (hwnd_) RemovePropW(hwnd_, hostProperty);
    browser_.Close();
    if (hwnd_) DestroyWindow(hwnd_);
  }

  std::optional<hostFailure> create(const HostOptions& o) {
    autofocus_ = o.AutoFocus;
    keepVisible_ = o.KeepVisible;
    browser_.DataPath = o.DataPath;
    browser_.DevToolsEnabled = o.DevToolsEnabled;
    allowSource = o.AllowSource;
    refused = o.Refused;
    browser_.AllowSource = o.AllowSource;
    browser_.OpenOutside = o.OpenOutside;
    browser_.TrustedOrigin = [this] { return TrustedOrigin(); };
    browser_.DocumentStarted = [this](const std::string& id, const std::string& address, bool local) {
      documentStarted(id, address, local);
    };
    browser_.MessageCallback = [this](const std::string& id, const std::string& text) { message(id, text); };

    HINSTANCE module = GetModuleHandleW(nullptr);
    // The resource holds the picture in several sizes: the title bar takes its own small one.
    auto icon = [&](int cx, int cy, UINT flags) {
      return static_cast<HICON>(
          LoadImageW(module, MAKEINTRESOURCEW(o.IconResource), IMAGE_ICON, cx, cy, flags | LR_SHARED));
    };
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = wndproc;
    wc.hInstance = module;
    wc.hIcon = icon(0, 0, LR_DEFAULTSIZE);
    wc.hIconSm = icon(GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0);
    wc.lpszClassName = windowClass;
    RegisterClassExW(&wc);  // fails harmlessly when a second host registers it again

    const int w = o.Width ? static_cast<int>(o.Width) : 640, h = o.Height ? static_cast<int>(o.Height) : 480;
    int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
    if (o.CenterOnScreen) {
      x = static_cast<int>(std::floor((GetSystemMetrics(SM_CXSCREEN) - w) / 2.0));
      y = static_cast<int>(std::floor((GetSystemMetrics(SM_CYSCREEN) - h) / 2.0));
    }
    hwnd_ = CreateWindowExW(0, windowClass, widen(o.Title).c_str(), WS_OVERLAPPEDWINDOW, x, y, w, h, nullptr,
                            nullptr, module, this);
    if (!hwnd_) return hostFailure::noDisplay;
    wakeTarget_ = hwnd_;
    ShowWindow(hwnd_, SW_SHOW);
    UpdateWindow(hwnd_);
    SetFocus(hwnd_);
    if (auto failure = browser_.Embed(hwnd_)) return failure;
    browser_.Resize();
    return std::nullopt;
  }

  void Run() override {
    if (!hwnd_) return;
    running_ = true;
    wake();  // what was queued before the loop ran, whose wake-up creation's own loop may have taken
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      HWND root = msg.hwnd ? GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
      if (root && IsDialogMessageW(root, &msg)) continue;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    running_ = false;
  }

  void Eval(const std::string& js) override { browser_.Eval(js); }
  void Init(const std::string& js) override { browser_.Init(js); }
  void Navigate(const std::string& url) override { browser_.Navigate(url); }
  void SetHtml(const std::string& html) override { browser_.NavigateToString(html); }

  void SetSize(int width, int height, Hint hint) override {
    if (!hwnd_) return;
    LONG_PTR style = GetWindowLongPtrW(hwnd_, GWL_STYLE);
    if (hint == HintFixedSize)
      style &= ~static_cast<LONG_PTR>(WS_THICKFRAME | WS_MAXIMIZEBOX);
    else
      style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
    SetWindowLongPtrW(hwnd_, GWL_STYLE, style);
    if (hint == HintMaximum) {
      maxsz_ = {width, height};
      return;
    }
    if (hint == HintMinimum) {
      minsz_ = {width, height};
      return;
    }
    // The frame of the style in force: a fixed frame is thinner than a resizable one.
    RECT r{0, 0, width, height};
    AdjustWindowRect(&r, static_cast<DWORD>(style), FALSE);
    SetWindowPos(hwnd_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                 SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    browser_.Resize();
  }

  WindowHandle Window() override { return reinterpret_cast<WindowHandle>(hwnd_); }

  void Show() override {
    if (!hwnd_) return;
    if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
    ShowWindow(hwnd_, SW_SHOW);
    SetForegroundWindow(hwnd_);
  }

  void Hide() override {
    if (hwnd_) ShowWindow(hwnd_, SW_HIDE);
  }

  void Destroy() override {
    if (hwnd_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
  }

 protected:
  // Called under the queue's mutex; PostMessageW takes no lock of ours. A window already gone cannot
  // be woken, and what is queued then is never run.
  void wake() override {
    if (HWND h = wakeTarget_) PostMessageW(h, wakeMessage, 0, 0);
  }

 private:
  struct size {
    LONG x = 0, y = 0;
  };

  static LRESULT CALLBACK wndproc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetPropW(hwnd, hostProperty, cs->lpCreateParams);
    }
    auto* me = static_cast<WinWebView*>(GetPropW(hwnd, hostProperty));
    if (!me) return DefWindowProcW(hwnd, msg, wp, lp);
    switch (msg) {
      case wakeMessage:
        if (me->running_) me->drain();  // before Run, the queue waits for Run's own wake-up
        return 0;
      case WM_MOVE:
      case WM_MOVING:
        me->browser_.NotifyParentWindowPositionChanged();
        return 0;
      case WM_SIZE:
        if (wp == SIZE_MINIMIZED && !me->keepVisible())
          me->browser_.Hide();
        else if (wp != SIZE_MINIMIZED)
          me->browser_.Show();
        me->browser_.Resize();
        return 0;
      case WM_SHOWWINDOW:
        if (wp) {
          me->browser_.Show();
          me->browser_.Resize();
        } else if (!me->keepVisible()) {
          me->browser_.Hide();
        }
        return 0;
      case WM_ACTIVATE:
        if (LOWORD(wp) != WA_INACTIVE && me->autofocus_) me->browser_.Focus();
        return 0;
      case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        me->hwnd_ = nullptr;
        me->wakeTarget_ = nullptr;
        RemovePropW(hwnd, hostProperty);
        PostQuitMessage(0);
        return 0;
      case WM_GETMINMAXINFO: {
        auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
        if (me->maxsz_.x > 0 && me->maxsz_.y > 0) {
          mm->ptMaxSize = {me->maxsz_.x, me->maxsz_.y};
          mm->ptMaxTrackSize = {me->maxsz_.x, me->maxsz_.y};
        }
        if (me->minsz_.x > 0 && me->minsz_.y > 0) mm->ptMinTrackSize = {me->minsz_.x, me->minsz_.y};
        return 0;
      }
      case WM_NCLBUTTONDOWN:
        SetFocus(hwnd);
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  bool keepVisible() const { return keepVisible_ && keepVisible_(); }

  HWND hwnd_ = nullptr;                    // UI thread only
  std::atomic<HWND> wakeTarget_{nullptr};  // the same, for the threads that dispatch
  Browser browser_;
  std::function<bool()> keepVisible_;
  bool autofocus_ = false;
  bool running_ = false;  // inside Run; UI thread only
  size minsz_, maxsz_;
};

}  // namespace

std::variant<std::unique_ptr<WebView>, hostFailure> WinHostFactory::create(const HostOptions& options) {
  auto w = std::make_unique<WinWebView>();
  if (auto failure = w->create(options)) return *failure;
  return std::unique_ptr<WebView>(std::move(w));
}

}  // namespace talvorn
