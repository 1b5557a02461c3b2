#include "input/hooks_win.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "base/startlog.h"

namespace talvorn {

struct WinHooks::impl {
  HINSTANCE module = nullptr;
  eventFn onEvent;
  std::thread thread;
  DWORD threadId = 0;
  HHOOK keyboard = nullptr, mouse = nullptr;  // on the hook thread only
  // Tick count of the last call of either hook (mouse movement included) and of the last input the
  // system reported: input the hooks did not see means the system removed them.
  std::atomic<DWORD> lastHookCall{0};
  DWORD lastInput = 0;
  bool reinstallLogged = false;
  DWORD installError = 0;

  bool install();
  void uninstall();
  void checkAlive();
  void loop(std::mutex& mu, std::condition_variable& cv, int& state);
};

namespace {

// The hook procedures are plain functions: they reach the one hook set of the process through this.
std::atomic<WinHooks::impl*> active{nullptr};

LRESULT CALLBACK keyboardProc(int code, WPARAM message, LPARAM data) {
  WinHooks::impl* h = active.load();
  if (code == HC_ACTION && h) {
    h->lastHookCall = GetTickCount();
    const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(data);
    if (message == WM_KEYDOWN || message == WM_SYSKEYDOWN)
      h->onEvent(k->vkCode, 0, true);
    else if (message == WM_KEYUP || message == WM_SYSKEYUP)
      h->onEvent(k->vkCode, 0, false);
  }
  return CallNextHookEx(nullptr, code, message, data);
}

LRESULT CALLBACK mouseProc(int code, WPARAM message, LPARAM data) {
  WinHooks::impl* h = active.load();
  if (code == HC_ACTION && h) {
    h->lastHookCall = GetTickCount();
    if (message == WM_XBUTTONDOWN || message == WM_XBUTTONUP) {
      const auto* m = reinterpret_cast<const MSLLHOOKSTRUCT*>(data);
      h->onEvent(0, HIWORD(m->mouseData), message == WM_XBUTTONDOWN);
    }
  }
  return CallNextHookEx(nullptr, code, message, data);
}

constexpr UINT aliveCheckMs = 1000;

}  // namespace

bool WinHooks::impl::install() {
  keyboard = SetWindowsHookExW(WH_KEYBOARD_LL, keyboardProc, module, 0);
  mouse = SetWindowsHookExW(WH_MOUSE_LL, mouseProc, module, 0);
  lastHookCall = GetTickCount();
  return keyboard && mouse;
}

void WinHooks::impl::uninstall() {
  if (keyboard) UnhookWindowsHookEx(keyboard);
  if (mouse) UnhookWindowsHookEx(mouse);
  keyboard = mouse = nullptr;
}

// The system removes a low-level hook whose procedure was too slow, without a word: when the
// session had input the hooks never saw, they are installed again.
void WinHooks::impl::checkAlive() {
  LASTINPUTINFO li{sizeof li, 0};
  if (!GetLastInputInfo(&li) || li.dwTime == lastInput) return;
  lastInput = li.dwTime;
  if (static_cast<LONG>(li.dwTime - lastHookCall.load()) <= static_cast<LONG>(aliveCheckMs)) return;
  uninstall();
  const bool ok = install();
  if (!reinstallLogged) {
    reinstallLogged = true;
    startLog(ok ? "hooks: removed by the system, installed again"
                : "hooks: removed by the system, not installed again");
  }
}

void WinHooks::impl::loop(std::mutex& mu, std::condition_variable& cv, int& state) {
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // the thread's queue, for WM_QUIT
  const bool ok = install();
  if (!ok) installError = GetLastError();
  {
    std::lock_guard lock(mu);
    state = ok ? 1 : -1;
  }
  cv.notify_all();
  if (!ok) {
    uninstall();
    return;
  }
  LASTINPUTINFO li{sizeof li, 0};
  if (GetLastInputInfo(&li)) lastInput = li.dwTime;
  const UINT_PTR timer = SetTimer(nullptr, 0, aliveCheckMs, nullptr);
  // Nothing is translated or dispatched: the loop is there so the system can call the hooks here.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0)
    if (msg.message == WM_TIMER && msg.wParam == timer) checkAlive();
  KillTimer(nullptr, timer);
  uninstall();
}

WinHooks::WinHooks(void* module) : p_(std::make_unique<impl>()) {
  p_->module = static_cast<HINSTANCE>(module);
}

WinHooks::~WinHooks() {
  stop();
}

result<> WinHooks::start(eventFn onEvent) {
  if (p_->thread.joinable()) return fail("hooks already started");
  impl* expected = nullptr;
  if (!active.compare_exchange_strong(expected, p_.get())) return fail("another hook set is running");
  p_->onEvent = std::move(onEvent);
  std::mutex mu;
  std::condition_variable cv;
  int state = 0;  // 1 installed, -1 failed
  p_->thread = std::thread([this, &mu, &cv, &state] {
    p_->threadId = GetCurrentThreadId();
    p_->loop(mu, cv, state);
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&state] { return state != 0; });
  if (state > 0) return {};
  lock.unlock();
  p_->thread.join();
  active = nullptr;
  return fail("low-level hooks not installed (error " + std::to_string(p_->installError) + ")");
}

void WinHooks::stop() {
  if (!p_->thread.joinable()) return;
  PostThreadMessageW(p_->threadId, WM_QUIT, 0, 0);
  p_->thread.join();
  active = nullptr;
}

KeyState::modifiers WinHooks::held() const {
  auto down = [](int vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; };
  return {down(VK_CONTROL), down(VK_MENU), down(VK_SHIFT)};
}

bool WinHooks::isDown(std::uint32_t vk, int mouse) const {
  const int key = vk != 0 ? static_cast<int>(vk) : mouse == 1 ? VK_XBUTTON1 : mouse == 2 ? VK_XBUTTON2 : 0;
  return key != 0 && (GetAsyncKeyState(key) & 0x8000) != 0;
}

}  // namespace talvorn
