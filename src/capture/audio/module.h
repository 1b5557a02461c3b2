#pragma once
// One program's sound and the file picker for one run, joined to the platform and to the page's
// functions.
#include <memory>
#include <optional>

#include "capture/audio/appaudio.h"
#include "capture/audio/ports.h"
#include "capture/loopback/streams.h"
#include "capture/picker/picker.h"
#include "webhost/module.h"

namespace talvorn {

class AudioModule final : public Module {
 public:
  // Either part may be missing on a platform that lacks it; its functions are then not offered.
  struct Deps {
    audioServer& audio;    // serves the sound; outlives the module
    captureServer& files;  // serves picked files; outlives the module
    // The desktop's windows; none: no program's sound.
    std::unique_ptr<AudioWindows> windows;
    std::unique_ptr<AppAudioSource> source;
    std::unique_ptr<FilePicker> picker;
  };

  AudioModule(const RunContext& run, Deps deps);

  // tnProcAudioStart, tnProcAudioStop, tnPickFile, tnPickFileAsync, as far as the platform has them.
  void addFunctions(PageFunctions& into) override;
  // The page that asked is gone: its sound capture ends and its picked files' addresses stop working.
  void documentChanged(bool trusted) override;

 private:
  std::function<ScriptFn()> callerEmit_;
  captureServer& files_;
  std::unique_ptr<AudioWindows> windows_;
  std::unique_ptr<AppAudioSource> source_;
  std::unique_ptr<FilePicker> picker_;
  // After the platform's parts they use: they end the capture and join their threads first.
  std::optional<appAudio> audio_;
  std::optional<filePick> pick_;
};

}  // namespace talvorn
