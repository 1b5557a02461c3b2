/*
 * Builds the program-sound and file-picker services from the platform parts that are present, and
 * offers them as page functions. Sound needs both windows and a source; the picker needs a picker.
 * A change of document stops any capture and forgets picked files.
 */
#include "capture/audio/module.h"

#include "base/settings.h"
#include "base/startlog.h"

namespace talvorn {

AudioModule::AudioModule(const RunContext& run, Deps deps)
    : callerEmit_(run.callerEmit),
      files_(deps.files),
      windows_(std::move(deps.windows)),
      source_(std::move(deps.source)),
      picker_(std::move(deps.picker)) {
  // appAudio keeps references to *windows_ and *source_. They live in members declared before
  // audio_, so they outlive it.
  if (windows_ && source_)
    audio_.emplace(appAudio::ports{deps.audio, *windows_, *source_, settingsLang, startLog});
  if (picker_) pick_.emplace(filePick::ports{files_, *picker_, settingsLang, startLog});
}

void AudioModule::addFunctions(PageFunctions& f) {
  // Both answer later: an activation or a dialog may take long, and the window goes on meanwhile.
  if (audio_) {
    f.push_back(provide("tnProcAudioStart", [this](const std::string& reference, reply r) {
      audio_->start(reference, [r](std::string answer) { r.resolve(answer); });
    }));
    f.push_back(provide("tnProcAudioStop", [this] { audio_->stop(); }));
  }
  if (pick_) {
    f.push_back(provide("tnPickFile", [this](const std::string& kind, reply r) {
      pick_->pick(kind, [r](std::string answer) { r.resolve(answer); });
    }));
    f.push_back(provide("tnPickFileAsync", [this](const std::string& kind, const std::string& requestId) {
      // The async form answers through the calling page's emitter, taken at call time, with
      // requestId so the answer can be matched.
      pick_->pickAsync(kind, requestId, callerEmit_());
    }));
  }
}

void AudioModule::documentChanged(bool) {
  if (audio_) audio_->stop();
  files_.forgetPicked();
}

}  // namespace talvorn
