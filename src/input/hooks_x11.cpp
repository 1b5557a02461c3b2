#include "input/hooks_x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "base/startlog.h"

namespace talvorn {
namespace {

// Physical keys (evdev codes) → the virtual-key codes bindings use. Left and right modifiers stay
// apart; the keypad's Enter is Enter, as Windows reports it.
constexpr std::pair<unsigned, std::uint32_t> evdevKeys[] = {
    {KEY_ESC, 27},         {KEY_1, 49},           {KEY_2, 50},           {KEY_3, 51},
    {KEY_4, 52},           {KEY_5, 53},           {KEY_6, 54},           {KEY_7, 55},
    {KEY_8, 56},           {KEY_9, 57},           {KEY_0, 48},           {KEY_MINUS, 189},
    {KEY_EQUAL, 187},      {KEY_BACKSPACE, 8},    {KEY_TAB, 9},          {KEY_Q, 'Q'},
    {KEY_W, 'W'},          {KEY_E, 'E'},          {KEY_R, 'R'},          {KEY_T, 'T'},
    {KEY_Y, 'Y'},          {KEY_U, 'U'},          {KEY_I, 'I'},          {KEY_O, 'O'},
    {KEY_P, 'P'},          {KEY_LEFTBRACE, 219},  {KEY_RIGHTBRACE, 221}, {KEY_ENTER, 13},
    {KEY_LEFTCTRL, 162},   {KEY_A, 'A'},          {KEY_S, 'S'},          {KEY_D, 'D'},
    {KEY_F, 'F'},          {KEY_G, 'G'},          {KEY_H, 'H'},          {KEY_J, 'J'},
    {KEY_K, 'K'},          {KEY_L, 'L'},          {KEY_SEMICOLON, 186},  {KEY_APOSTROPHE, 222},
    {KEY_GRAVE, 192},      {KEY_LEFTSHIFT, 160},  {KEY_BACKSLASH, 220},  {KEY_Z, 'Z'},
    {KEY_X, 'X'},          {KEY_C, 'C'},          {KEY_V, 'V'},          {KEY_B, 'B'},
    {KEY_N, 'N'},          {KEY_M, 'M'},          {KEY_COMMA, 188},      {KEY_DOT, 190},
    {KEY_SLASH, 191},      {KEY_RIGHTSHIFT, 161}, {KEY_KPASTERISK, 106}, {KEY_LEFTALT, 164},
    {KEY_SPACE, 32},       {KEY_CAPSLOCK, 20},    {KEY_F1, 112},         {KEY_F2, 113},
    {KEY_F3, 114},         {KEY_F4, 115},         {KEY_F5, 116},         {KEY_F6, 117},
    {KEY_F7, 118},         {KEY_F8, 119},         {KEY_F9, 120},         {KEY_F10, 121},
    {KEY_SCROLLLOCK, 145}, {KEY_KP7, 103},        {KEY_KP8, 104},        {KEY_KP9, 105},
    {KEY_KPMINUS, 109},    {KEY_KP4, 100},        {KEY_KP5, 101},        {KEY_KP6, 102},
    {KEY_KPPLUS, 107},     {KEY_KP1, 97},         {KEY_KP2, 98},         {KEY_KP3, 99},
    {KEY_KP0, 96},         {KEY_KPDOT, 110},      {KEY_F11, 122},        {KEY_F12, 123},
    {KEY_KPENTER, 13},     {KEY_RIGHTCTRL, 163},  {KEY_KPSLASH, 111},    {KEY_RIGHTALT, 165},
    {KEY_HOME, 36},        {KEY_UP, 38},          {KEY_PAGEUP, 33},      {KEY_LEFT, 37},
    {KEY_RIGHT, 39},       {KEY_END, 35},         {KEY_DOWN, 40},        {KEY_PAGEDOWN, 34},
    {KEY_INSERT, 45},      {KEY_DELETE, 46},      {KEY_PAUSE, 19},       {KEY_F13, 124},
    {KEY_F14, 125},        {KEY_F15, 126},        {KEY_F16, 127},        {KEY_F17, 128},
    {KEY_F18, 129},        {KEY_F19, 130},        {KEY_F20, 131},        {KEY_F21, 132},
    {KEY_F22, 133},        {KEY_F23, 134},        {KEY_F24, 135},
};

constexpr unsigned evdevOffset = 8;  // X keycode = evdev code + 8

// X keycode → virtual-key code (0: none), built once.
const std::array<std::uint32_t, 256>& keyTable() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (auto [code, vk] : evdevKeys) t[code + evdevOffset] = vk;
    return t;
  }();
  return table;
}

bool keyBit(const char (&keys)[32], unsigned keycode) {
  return keycode < 256 && (keys[keycode / 8] >> (keycode % 8) & 1) != 0;
}

// Xlib's default handler ends the process on any error. Errors on the hooks' own connections are
// counted and logged once; the others go on to the handler that was there before (GTK's).
std::atomic<Display*> ownDisplays[2];
XErrorHandler previousHandler = nullptr;
std::atomic<bool> errorLogged{false};

// The key of the event the hook thread is handing on. The key state leaves it out, as the platforms'
// asynchronous state does: a modifier's own press is not "held" when its binding is matched.
thread_local unsigned delivering = 0;

int trapErrors(Display* d, XErrorEvent* e) {
  for (auto& own : ownDisplays)
    if (own.load() == d) {
      if (!errorLogged.exchange(true))
        startLog("hooks: X error " + std::to_string(e->error_code) + " on request " +
                 std::to_string(e->request_code) + " ignored");
      return 0;
    }
  return previousHandler ? previousHandler(d, e) : 0;
}

void installErrorTrap() {
  static std::once_flag once;
  std::call_once(once, [] { previousHandler = XSetErrorHandler(trapErrors); });
}

}  // namespace

std::optional<std::uint32_t> virtualKeyOfX(unsigned keycode) {
  if (keycode >= 256 || keyTable()[keycode] == 0) return std::nullopt;
  return keyTable()[keycode];
}

struct X11Hooks::impl {
  Display* events = nullptr;  // the hook thread's connection
  int xiOpcode = 0;
  mutable std::mutex stateMu;  // the key-state connection is shared by the hook thread and the watchdog
  Display* state = nullptr;    // under stateMu
  int pointer = 0;             // the master pointer's device id
  int wake = -1;               // eventfd that ends the hook thread
  std::thread thread;

  void loop(const eventFn& onEvent) {
    const pollfd idle[2] = {{ConnectionNumber(events), POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      while (XPending(events) > 0) {
        XEvent ev;
        XNextEvent(events, &ev);
        XGenericEventCookie* cookie = &ev.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != xiOpcode || !XGetEventData(events, cookie))
          continue;
        const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
        switch (cookie->evtype) {
          case XI_RawKeyPress:
          case XI_RawKeyRelease:
            if (auto vk = virtualKeyOfX(static_cast<unsigned>(raw->detail))) {
              delivering = static_cast<unsigned>(raw->detail);
              onEvent(*vk, 0, cookie->evtype == XI_RawKeyPress);
              delivering = 0;
            }
            break;
          case XI_RawButtonPress:
          case XI_RawButtonRelease:
            // Buttons 8 and 9 are the first and second extra buttons; the others bind nothing.
            if (raw->detail == 8 || raw->detail == 9)
              onEvent(0, raw->detail - 7, cookie->evtype == XI_RawButtonPress);
            break;
        }
        XFreeEventData(events, cookie);
      }
      pollfd fds[2] = {idle[0], idle[1]};
      if (poll(fds, 2, -1) < 0) continue;  // EINTR
      if (fds[1].revents) return;
      if (fds[0].revents & (POLLERR | POLLHUP)) {
        startLog("hooks: X connection lost");
        return;
      }
    }
  }

  void close() {
    if (events) XCloseDisplay(events);
    if (state) XCloseDisplay(state);
    ownDisplays[0] = nullptr;
    ownDisplays[1] = nullptr;
    events = state = nullptr;
    if (wake >= 0) ::close(wake);
    wake = -1;
  }
};

X11Hooks::X11Hooks() : p_(std::make_unique<impl>()) {
  XInitThreads();  // the hooks' connections are used beside GTK's on other threads
}

X11Hooks::~X11Hooks() {
  stop();
}

result<> X11Hooks::start(eventFn onEvent) {
  if (p_->thread.joinable()) return fail("hooks already started");
  installErrorTrap();
  p_->events = XOpenDisplay(nullptr);
  p_->state = XOpenDisplay(nullptr);
  ownDisplays[0] = p_->events;
  ownDisplays[1] = p_->state;
  int event = 0, error = 0, major = 2, minor = 2;
  auto failed = [this](std::string why) {
    p_->close();
    return fail(std::move(why));
  };
  if (!p_->events || !p_->state) return failed("no X display");
  if (!XQueryExtension(p_->events, "XInputExtension", &p_->xiOpcode, &event, &error))
    return failed("no XInput extension");
  // Each connection announces the version it speaks; 2.1 delivers raw events also during grabs.
  for (Display* d : {p_->events, p_->state}) {
    major = 2, minor = 2;
    if (XIQueryVersion(d, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1))
      return failed("XInput 2.1 or newer needed");
  }
  int devices = 0;
  if (XIDeviceInfo* info = XIQueryDevice(p_->state, XIAllMasterDevices, &devices)) {
    for (int i = 0; i < devices && p_->pointer == 0; ++i)
      if (info[i].use == XIMasterPointer) p_->pointer = info[i].deviceid;
    XIFreeDeviceInfo(info);
  }
  if (p_->pointer == 0) return failed("no pointer device");

  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_RawButtonRelease);
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  XISelectEvents(p_->events, DefaultRootWindow(p_->events), &mask, 1);
  XSync(p_->events, False);  // watching from here on

  // XWayland shows the hooks the X clients of a Wayland session only (many games among them).
  if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland)
    startLog("hooks: Wayland session, only the keys of X programs are seen");

  p_->wake = eventfd(0, EFD_CLOEXEC);
  if (p_->wake < 0) return failed("eventfd failed");
  p_->thread = std::thread([this, onEvent = std::move(onEvent)] { p_->loop(onEvent); });
  return {};
}

void X11Hooks::stop() {
  if (p_->thread.joinable()) {
    const std::uint64_t one = 1;
    (void)!write(p_->wake, &one, sizeof one);
    p_->thread.join();
  }
  std::lock_guard lock(p_->stateMu);
  p_->close();
}

KeyState::modifiers X11Hooks::held() const {
  std::lock_guard lock(p_->stateMu);
  if (!p_->state) return {};
  char keys[32] = {};
  XQueryKeymap(p_->state, keys);
  if (delivering != 0) keys[delivering / 8] &= static_cast<char>(~(1 << (delivering % 8)));
  auto either = [&keys](unsigned left, unsigned right) {
    return keyBit(keys, left + evdevOffset) || keyBit(keys, right + evdevOffset);
  };
  return {either(KEY_LEFTCTRL, KEY_RIGHTCTRL), either(KEY_LEFTALT, KEY_RIGHTALT),
          either(KEY_LEFTSHIFT, KEY_RIGHTSHIFT)};
}

bool X11Hooks::isDown(std::uint32_t vk, int mouse) const {
  std::lock_guard lock(p_->stateMu);
  if (!p_->state) return false;
  if (vk != 0) {
    char keys[32] = {};
    XQueryKeymap(p_->state, keys);
    for (unsigned code = 0; code < 256; ++code)
      if (keyTable()[code] == vk && keyBit(keys, code)) return true;
    return false;
  }
  if (mouse != 1 && mouse != 2) return false;
  Window root = 0, child = 0;
  double rx = 0, ry = 0, wx = 0, wy = 0;
  XIButtonState buttons{};
  XIModifierState mods{};
  XIGroupState group{};
  if (!XIQueryPointer(p_->state, p_->pointer, DefaultRootWindow(p_->state), &root, &child, &rx, &ry, &wx, &wy,
                      &buttons, &mods, &group))
    return false;
  const int button = mouse + 7;
  const bool down = button < buttons.mask_len * 8 && XIMaskIsSet(buttons.mask, button);
  XFree(buttons.mask);
  return down;
}

}  // namespace talvorn
