/*
 * Builds the page functions for application sound capture and file picking from whichever platform
 * parts were given, and ends their state when the calling page goes. The constructor wraps the
 * window list first, then makes appAudio only when both a window list and an audio source exist,
 * and filePick only when a picker exists. functions() then offers just the calls whose part was
 * made, and answers reach the page through each call's reply.
 */
#include "app/audio_session.h"

#include "base/settings.h"
#include "base/startlog.h"

namespace talvorn {

namespace {

// Adapter that forwards each call to the WindowList and copies every topWindow it returns into an
// audioWindow; it keeps a reference, so the list must outlive it.
class desktopWindows final : public AudioWindows {
 public:
  explicit desktopWindows(WindowList& w) : w_(w) {}
  std::vector<audioWindow> windows() override {
    std::vector<audioWindow> out;
    for (const topWindow& t : w_.windows()) out.push_back(of(t));
    return out;
  }
  std::optional<audioWindow> find(std::uint64_t id) override {
    if (auto t = w_.find(id)) return of(*t);
    return std::nullopt;
  }
  std::uint64_t ownProcess() override { return w_.ownProcess(); }

 private:
  static audioWindow of(const topWindow& t) { return {t.id, t.title, t.process, t.visible}; }
  WindowList& w_;
};

}  // namespace

std::unique_ptr<AudioWindows> audioWindowsOf(WindowList& windows) {
  return std::make_unique<desktopWindows>(windows);
}

audioSession::audioSession(audioServer& audio, captureServer& capture, WindowList* windows,
                           std::unique_ptr<AppAudioSource> source, std::unique_ptr<FilePicker> picker,
                           std::function<evalFn()> callerEval)
    : source_(std::move(source)),
      picker_(std::move(picker)),
      callerEval_(std::move(callerEval)),
      files_(capture) {
  // appAudio needs both the window view and the source; windows_ is filled before emplace because
  // the ports keep a reference to *windows_.
  if (windows && source_) {
    windows_ = audioWindowsOf(*windows);
    audio_.emplace(appAudio::ports{audio, *windows_, *source_, settingsLang, startLog});
  }
  if (picker_) pick_.emplace(filePick::ports{capture, *picker_, settingsLang, startLog});
}

pageFunctions audioSession::functions() {
  pageFunctions f;
  // Both answer later: an activation or a dialog may take long, and the window goes on meanwhile.
  if (audio_) {
    // The reply is copied into the completion callback so it can be resolved after this function
    // has returned, once the activation finishes.
    f.push_back(provide("tnProcAudioStart", [this](const std::string& reference, reply r) {
      audio_->start(reference, [r](std::string answer) { r.resolve(answer); });
    }));
    f.push_back(provide("tnProcAudioStop", [this] { audio_->stop(); }));
  }
  if (pick_) {
    f.push_back(provide("tnPickFile", [this](const std::string& kind, reply r) {
      pick_->pick(kind, [r](std::string answer) { r.resolve(answer); });
    }));
    // callerEval_ is called here, on the UI thread during the page call, so the evaluator it
    // returns targets the page that asked even when the answer comes from another thread.
    f.push_back(provide("tnPickFileAsync", [this](const std::string& kind, const std::string& requestId) {
      pick_->pickAsync(kind, requestId, callerEval_());
    }));
  }
  return f;
}

// Capture stops only if it was set up, but picked files are forgotten in every case, since files_
// always exists.
void audioSession::pageGone() {
  if (audio_) audio_->stop();
  files_.forgetPicked();
}

}  // namespace talvorn
