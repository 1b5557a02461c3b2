#include "presence/presence.h"

#include <exception>

#include "base/settings.h"
#include "base/text.h"

namespace talvorn {
namespace {

// U+1F3B5, the note before a track's title.
constexpr std::string_view musicNote = "\xF0\x9F\x8E\xB5";
constexpr auto idleAfter = std::chrono::seconds(600);
// As long as a Spotify window title can be read on Windows (a 512-unit buffer).
constexpr size_t titleChars = 511;
// Both callbacks are sent on every such pass even when nothing changed, so a page that loaded again
// learns the state within a minute.
constexpr std::uint64_t repeatEvery = 6;
constexpr size_t loggedKinds = 16;
// Initially, and after a wake: no real activity text equals it, so the next pass sends its own.
const std::string neverSent(1, '\0');

// At most `chars` characters of valid UTF-8 text.
std::string firstChars(const std::string& s, size_t chars) {
  size_t i = 0;
  for (size_t n = 0; i < s.size() && n < chars; ++n) i += nextCodePoint(s, i).second;
  return s.substr(0, i);
}

}  // namespace

std::string runningGame(ProcessList& processes) {
  const auto& names = gameNames();
  for (const std::string& exe : processes.executables()) {
    auto hit = names.find(toLower(exe));
    if (hit != names.end()) return hit->second;
  }
  return "";
}

std::string executableName(std::string_view firstArg) {
  const size_t cut = firstArg.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? firstArg : firstArg.substr(cut + 1));
}

std::chrono::milliseconds ticksBetween(std::uint32_t then, std::uint32_t now) {
  return std::chrono::milliseconds(static_cast<std::uint32_t>(now - then));
}

bool isSpotifyExe(std::string_view name) {
  return toLower(std::string(name)) == "spotify.exe";
}

std::string spotifyTrackTitle(const std::string& windowTitle) {
  std::string t = trimSpace(windowTitle);
  if (t.find(" - ") == std::string::npos || t.rfind("Spotify", 0) == 0) return "";
  return t;
}

std::string spotifyTitleOf(const std::vector<std::string>& artists, const std::string& title) {
  std::string who;
  for (const std::string& a : artists) {
    if (who.size() > 4 * titleChars) break;  // already longer than the text can be
    if (a.empty()) continue;
    if (!who.empty()) who += ", ";
    who += a;
  }
  if (who.empty() || title.empty()) return "";
  return trimSpace(firstChars(validUTF8(who + " - " + title), titleChars));
}

presencePass::presencePass(presencePorts ports, scriptFn eval, logFn log)
    : ports_(std::move(ports)), eval_(std::move(eval)), log_(std::move(log)), lastActivity_(neverSent) {}

void presencePass::logOnce(const std::string& line) {
  // A failure repeats every pass: each kind is written once, and only a few kinds in all.
  if (logged_.size() >= loggedKinds || !logged_.insert(line).second) return;
  try {
    log_(line);
  } catch (...) {
    // The start log itself failing is no reason to end the presence.
  }
}

template <class T, class F>
T presencePass::guarded(const char* what, T fallback, F f) {
  try {
    return f();
  } catch (const std::exception& e) {
    logOnce(std::string("presence: ") + what + ": " + validUTF8(e.what()));
  } catch (...) {
    logOnce(std::string("presence: ") + what + " failed");
  }
  return fallback;
}

void presencePass::run() {
  guarded("pass", 0, [this] {
    bool gameDetect, autoIdle;
    {
      std::lock_guard lock(cfgMu);
      gameDetect = cfg.GameDetect;
      autoIdle = cfg.AutoIdle;
    }
    const std::string game =
        gameDetect ? guarded("processes", std::string(), [this] { return runningGame(*ports_.processes); })
                   : "";
    {
      std::lock_guard lock(activityMu_);
      curGame_ = game;
    }
    std::string activity = game;
    if (activity.empty() && gameDetect) {
      const std::string title =
          guarded("now playing", std::string(), [this] { return ports_.music->nowPlaying(); });
      if (!title.empty()) activity = std::string(musicNote) + " " + title;
    }
    std::chrono::milliseconds away(0);
    if (autoIdle) away = guarded("idle time", away, [this] { return ports_.idle->idleFor(); });
    const bool idle = away > idleAfter && (activity.empty() || activity.starts_with(musicNote));

    const bool repeat = sendAll_.exchange(false) || passes_ % repeatEvery == 0;
    if (activity != lastActivity_ || repeat) {
      eval_("window.__tnActivity&&window.__tnActivity(" + jsQuote(activity) + ")");
      lastActivity_ = activity;
    }
    if (idle != lastIdle_ || repeat) {
      eval_(std::string("window.__tnIdle&&window.__tnIdle(") + (idle ? "true" : "false") + ")");
      lastIdle_ = idle;
    }
    return 0;
  });
}

void presencePass::waited(bool woken) {
  if (woken) lastActivity_ = neverSent;
  ++passes_;
}

std::string presencePass::currentGame() const {
  std::lock_guard lock(activityMu_);
  return curGame_;
}

presenceLoop::presenceLoop(presencePorts ports, scriptFn eval, logFn log, std::chrono::milliseconds every)
    : pass_(std::move(ports), std::move(eval), std::move(log)), every_(every) {}

presenceLoop::~presenceLoop() {
  stop();
}

void presenceLoop::start() {
  std::lock_guard lock(mu_);
  if (ticks_ || stopped_) return;
  ticks_ = std::make_unique<ticker>(
      every_,
      [this, first = true](bool woken) mutable {
        if (!first) pass_.waited(woken);
        first = false;
        pass_.run();
        return true;
      },
      ticker::wakeable{wakeRoom});
}

void presenceLoop::resend() {
  pass_.sendAll();
  (void)wake();  // when the queue is full, a pass is coming anyway
}

bool presenceLoop::wake() {
  std::lock_guard lock(mu_);
  return ticks_ && ticks_->wake();
}

void presenceLoop::stop() {
  std::unique_ptr<ticker> t;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    t = std::move(ticks_);
  }
  t.reset();  // joins, outside the lock a pass's wake may take
}

}  // namespace talvorn
