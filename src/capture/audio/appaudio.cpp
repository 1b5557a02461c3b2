#include "capture/audio/appaudio.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "capture/answer.h"

namespace talvorn {
namespace {

using json = nlohmann::ordered_json;

// The id of "window:<digits>:..." when the digits fit 64 bits.
std::optional<std::uint64_t> windowIdOf(const std::string& reference) {
  static constexpr std::string_view prefix = "window:";
  if (reference.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const char* first = reference.data() + prefix.size();
  const char* last = reference.data() + reference.size();
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(first, last, id);
  if (end == first || end == last || *end != ':') return std::nullopt;
  if (ec != std::errc()) return std::nullopt;
  return id;
}

// One title search at a time.
std::mutex titleSearch;

}  // namespace

windowMatch pidForWindow(AudioWindows& windows, const std::string& reference) {
  std::optional<audioWindow> found;
  if (auto id = windowIdOf(reference)) found = windows.find(*id);
  if (!found && !reference.empty()) {
    std::lock_guard lock(titleSearch);
    for (auto& w : windows.windows())
      if (w.visible && w.title == reference) {
        found = std::move(w);
        break;
      }
  }
  if (!found || found->process == 0) return {};
  return {found->process, found->title};
}

void activations::completed(AppAudioSource::operation op) {
  std::lock_guard lock(mu_);
  if (waiting_) {
    if (op == awaited_) done_ = true;
    cv_.notify_all();
    return;
  }
  // Few are ever left over; a bound keeps a stream of stale ones from growing the list.
  if (early_.size() == 16) early_.erase(early_.begin());
  early_.push_back(op);
}

activations::outcome activations::waitFor(AppAudioSource::operation op, const std::function<bool()>& stopped,
                                          std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mu_);
  done_ = std::find(early_.begin(), early_.end(), op) != early_.end();
  early_.clear();  // the rest belong to activations nobody waits for any more
  waiting_ = true;
  awaited_ = op;
  outcome o = outcome::timedOut;
  for (;;) {
    if (done_) {
      o = outcome::completed;
      break;
    }
    if (stopped()) {
      o = outcome::stopped;
      break;
    }
    if (std::chrono::steady_clock::now() >= end) break;
    // The stop has no signal of its own here: it is looked at every few milliseconds.
    cv_.wait_until(lock, std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  }
  waiting_ = false;
  done_ = false;
  return o;
}

appAudio::appAudio(ports p) : p_(std::move(p)) {}

appAudio::~appAudio() {
  {
    std::lock_guard lock(mu_);
    if (starting_) starting_->stop();
  }
  worker_.stop();
  stream_.reset();
  p_.server.paStop();
}

void appAudio::start(const std::string& reference, std::function<void(std::string)> answer) {
  // A dropped task (the program is ending) drops the answer, whose page call is then rejected.
  (void)worker_.post([this, reference, answer = std::move(answer)] { answer(begin(reference)); });
}

void appAudio::stop() {
  p_.server.paStop();
  {
    std::lock_guard lock(mu_);
    if (starting_) starting_->stop();
  }
  // After any start under way, so that a stop asked for later never leaves its capture running.
  (void)worker_.post([this] { endCurrent(); });
}

void appAudio::endCurrent() {
  p_.server.paStop();
  stream_.reset();
}

std::string appAudio::begin(const std::string& reference) {
  const windowMatch w = pidForWindow(p_.windows, reference);
  if (w.pid == 0) return errAnswer(p_.lang() == "fa" ? "پنجره پیدا نشد" : "window not found");
  if (w.pid == p_.windows.ownProcess()) return errAnswer("self");
  if (auto served = p_.server.paServe(); !served) return errAnswer(served.error());
  endCurrent();

  auto token = newToken();
  if (!token) return errAnswer(token.error());
  auto session = std::make_shared<paSession>(*token);
  {
    std::lock_guard lock(mu_);
    starting_ = session;
  }
  struct notStarting {
    appAudio& a;
    ~notStarting() {
      std::lock_guard lock(a.mu_);
      a.starting_.reset();
    }
  } guard{*this};

  auto op = p_.source.activate(static_cast<std::uint32_t>(w.pid),
                               [this](AppAudioSource::operation done) { done_.completed(done); });
  if (!op) return errAnswer(op.error());
  switch (done_.waitFor(
      *op, [&session] { return session->stopped(); }, p_.activationLimit)) {
    case activations::outcome::timedOut:
      p_.source.release(*op);
      return errAnswer("timeout");
    case activations::outcome::stopped:
      // Stopped before it ran: the answer still gives the session, whose stream is already over.
      p_.source.release(*op);
      break;
    case activations::outcome::completed: {
      audioEvents events;
      events.packet = [session](std::string pcm) { session->push(std::move(pcm)); };
      // An end after the start ends the page's fetch too, instead of leaving it waiting for good.
      events.ended = [session, log = p_.log](const std::string& why) {
        log("app audio ended: " + why);
        session->stop();
      };
      auto opened = p_.source.open(*op, std::move(events));
      p_.source.release(*op);
      if (!opened) return errAnswer(opened.error());
      stream_ = std::move(*opened);
      break;
    }
  }
  p_.server.publish(session);
  json started;
  started["pid"] = w.pid;
  started["title"] = w.title;
  started["url"] = p_.server.address("/pa", session->token);
  return jsonText(started);
}

}  // namespace talvorn
