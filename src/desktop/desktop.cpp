/*
 * Links the desktop shell's tray, window, notifier and settings through desktopPorts. The page's
 * voice state drives the tray's tooltip and picture, menu choices flip settings under cfgMu and
 * save them, and text commands from the page become window calls. Notifications go through
 * notificationPacer, which allows a burst and then one per gap, keeps only the newest note that
 * had to wait, and wakes later through p_.later to send it. Closing the window ends, minimises or
 * hides to the tray, with a one-time hint.
 */
#include "desktop/desktop.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

#include "base/settings.h"
#include "base/texts.h"

namespace talvorn {

// Only an exact name matches; anything else gives nullopt, which command ignores.
std::optional<winCommand> decodeWinCommand(const std::string& text) {
  static const std::pair<const char*, winCommand> names[] = {
      {"max", winCommand::maximiseOrRestore},
      {"min", winCommand::minimise},
      {"drag", winCommand::drag},
      {"close", winCommand::close},
      {"rs-t", winCommand::resizeTop},
      {"rs-tl", winCommand::resizeTopLeft},
      {"rs-tr", winCommand::resizeTopRight},
  };
  for (auto& [name, c] : names)
    if (text == name) return c;
  return std::nullopt;
}

desktopCore::desktopCore(desktopPorts ports) : p_(std::move(ports)) {}

// A new icon has no picture yet, so it is set whatever the last one was, and recorded for
// setState's comparison.
void desktopCore::trayAdded() {
  refreshTip();
  picture_ = statePicture(voice_);
  p_.tray.setPicture(picture_);
}

void desktopCore::setState(const std::string& json) {
  decodeVoiceState(json, voice_);
  refreshTip();
  // Pictures are costly on some hosts: only a change goes out.
  const std::string pic = statePicture(voice_);
  if (pic == picture_) return;
  picture_ = pic;
  p_.tray.setPicture(pic);
}

void desktopCore::refreshTip() {
  p_.tray.setTip(cutToUTF16Units(trayTooltip(voice_, settingsLang()), tooltipUnits));
}

// A token bucket: one turn per whole gap elapsed, capped at burst. refilled_ advances by whole
// gaps only, so remainders carry: with a 2 s gap and 5 s elapsed, two turns are gained, refilled_
// moves 4 s and 1 s carries over. The first call starts the clock.
bool notificationPacer::turn(clock::time_point now) {
  if (!refilled_) refilled_ = now;
  if (const auto gained = (now - *refilled_) / gap; gained > 0) {
    turns_ = static_cast<int>(std::min<std::int64_t>(burst, turns_ + gained));
    *refilled_ += gained * gap;
  }
  if (turns_ == 0) return false;
  // A full allowance counts its next turn from now, not from a time long past.
  if (turns_ == burst) refilled_ = now;
  --turns_;
  return true;
}

// A note without a turn replaces any waiting one, so only the newest waits.
std::optional<notificationPacer::note> notificationPacer::submit(note n, clock::time_point now) {
  if (!turn(now)) {
    waiting_ = std::move(n);
    return std::nullopt;
  }
  waiting_.reset();  // older than the one going out
  return n;
}

std::optional<notificationPacer::note> notificationPacer::take(clock::time_point now) {
  if (!waiting_ || !turn(now)) return std::nullopt;
  return std::exchange(waiting_, std::nullopt);
}

// The next turn falls one gap after the last refill. refilled_ is set here, since a note waits
// only after turn has run.
std::optional<notificationPacer::clock::time_point> notificationPacer::due() const {
  if (!waiting_) return std::nullopt;
  return *refilled_ + gap;
}

void desktopCore::notify(const std::string& title, const std::string& text) {
  const auto now = p_.now();
  auto out = pacer_.submit(
      {cutToUTF16Units(title, balloonTitleUnits), cutToUTF16Units(text, balloonTextUnits)}, now);
  if (out) return p_.notifier.notify(out->title, out->text);
  wakeForNotification(now);
}

void desktopCore::wakeForNotification(notificationPacer::clock::time_point now) {
  const auto due = pacer_.due();
  // wakeAsked_ keeps at most one timer pending.
  if (!due || wakeAsked_) return;
  wakeAsked_ = true;
  // The delay is rounded up to whole milliseconds, so the timer does not fire just before the turn
  // is due; if it still finds no turn, it reschedules.
  p_.later(std::chrono::ceil<std::chrono::milliseconds>(*due - now), [this] {
    wakeAsked_ = false;
    const auto at = p_.now();
    if (auto out = pacer_.take(at)) return p_.notifier.notify(out->title, out->text);
    wakeForNotification(at);
  });
}

void desktopCore::showMain(const std::string& startupId) {
  p_.window.showAndRaise(startupId);
}

std::vector<menuItem> desktopCore::menu() {
  menuFacts f;
  f.voice = voice_;
  f.autostartOn = p_.autostart.on();
  // Voice state and autostart are read outside cfgMu; only the settings are copied under it.
  std::lock_guard lock(cfgMu);
  f.closeToTray = cfg.CloseToTray;
  f.lowMode = cfg.LowMode;
  f.noGPU = cfg.NoGPU;
  f.net = cfg.Net;
  f.lang = cfg.Lang;
  return trayMenu(f);
}

void desktopCore::restartWith(const std::vector<std::string>& extra) {
  // restartSelf returns only when no new instance started; this one goes on running.
  auto r = p_.program.restartSelf(extra);
  if (!r) p_.log("restart failed: " + r.error());
}

void desktopCore::choose(int id) {
  // Flips one setting under the lock and saves it; gives the new value.
  auto toggle = [&](bool settings::*field) {
    bool now = false;
    {
      std::lock_guard lock(cfgMu);
      now = cfg.*field = !(cfg.*field);
    }
    p_.save();
    return now;
  };
  switch (static_cast<menuId>(id)) {
    case menuId::open:
      showMain();
      return;
    case menuId::mute:
      p_.fire("mute", true);
      return;
    case menuId::deafen:
      p_.fire("deaf", true);
      return;
    case menuId::autostart: {
      auto r = p_.autostart.set(!p_.autostart.on());
      if (!r) p_.log("autostart: " + r.error());
      return;
    }
    case menuId::closeToTray:
      toggle(&settings::CloseToTray);
      return;
    case menuId::liteMode: {
      const bool low = toggle(&settings::LowMode);
      // Tells the page the new mode, calling the function only when the page defines it.
      p_.eval(std::string("window.tnSetLow&&window.tnSetLow(") + (low ? "true" : "false") + ")");
      return;
    }
    case menuId::safeMode:
      toggle(&settings::NoGPU);
      restartWith({});
      return;
    case menuId::netSystem:
    case menuId::netDirect: {
      // Empty Net means the system's network settings, "direct" the direct choice.
      const std::string want = static_cast<menuId>(id) == menuId::netDirect ? "direct" : "";
      {
        // The checked item restarts nothing.
        std::lock_guard lock(cfgMu);
        if (cfg.Net == want) return;
        cfg.Net = want;
      }
      p_.save();
      restartWith({});
      return;
    }
    case menuId::clearCache:
      restartWith({"--clearcache"});
      return;
    case menuId::quit:
      p_.program.quit();
      return;
  }
}

closeOutcome desktopCore::close() {
  bool toTray = false;
  {
    std::lock_guard lock(cfgMu);
    toTray = cfg.CloseToTray;
  }
  // When closing does not go to the tray, or the program is quitting, the icon is removed and the
  // window ends.
  if (!toTray || p_.quitting()) {
    p_.tray.remove();
    return closeOutcome::end;
  }
  // Hidden without an icon, the window could not be brought back: minimise instead.
  if (!p_.tray.shown()) {
    p_.window.minimise();
    return closeOutcome::minimised;
  }
  p_.window.hide();
  bool hint = false;
  std::string lang;
  {
    std::lock_guard lock(cfgMu);
    // TrayHinted is set in the same step as it is read, so the hint shows only once, even across
    // saves.
    hint = !cfg.TrayHinted;
    cfg.TrayHinted = true;
    lang = cfg.Lang;
  }
  if (hint) {
    p_.save();
    notify("TALVORN", userText(lang,
                               "TALVORN keeps running in the system tray so your voice stays connected. "
                               "Right-click the icon to quit.",
                               "TALVORN در سینی سیستم (کنار ساعت) فعال میماند تا صدا قطع نشود. برای خروج، "
                               "روی آیکون راستکلیک کنید."));
  }
  return closeOutcome::hidden;
}

void desktopCore::command(const std::string& text) {
  auto c = decodeWinCommand(text);
  if (!c) return;
  // A maximised window has no edge to pull, so a resize is ignored then.
  auto resize = [&](resizeEdge e) {
    // A maximised window has no edge to pull.
    if (!p_.window.maximised()) p_.window.beginResize(e);
  };
  switch (*c) {
    case winCommand::maximiseOrRestore:
      if (p_.window.maximised())
        p_.window.restore();
      else
        p_.window.maximise();
      return;
    case winCommand::minimise:
      p_.window.minimise();
      return;
    case winCommand::drag:
      p_.window.beginMove();
      return;
    case winCommand::close:
      p_.window.requestClose();
      return;
    case winCommand::resizeTop:
      return resize(resizeEdge::top);
    case winCommand::resizeTopLeft:
      return resize(resizeEdge::topLeft);
    case winCommand::resizeTopRight:
      return resize(resizeEdge::topRight);
  }
}

bool desktopCore::maximised() {
  return p_.window.maximised();
}

void desktopCore::setFullscreen(bool on) {
  // The edge saves the frame and rectangle on the way in: a second "on" must not overwrite them.
  if (fullscreen_ == on) return;
  p_.window.setFullscreen(on);
  fullscreen_ = on;
}

}  // namespace talvorn
