#pragma once
// One program's sound and the file picker for one run, joined to the platform and to the page's
// functions.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/appaudio.h"
#include "capture/audio_ports.h"
#include "capture/picker.h"
#include "capture/streams.h"
#include "desktop/ports.h"
#include "page/table.h"

namespace talvorn {

class audioSession {
 public:
  // Either part may be missing on a platform that lacks it; its functions are then not offered.
  // `eval` runs a script in the page from any thread.
  audioSession(audioServer& audio, captureServer& capture, WindowList* windows,
               std::unique_ptr<AppAudioSource> source, std::unique_ptr<FilePicker> picker,
               std::function<void(const std::string&)> eval);
  // Ends the capture and joins every thread before the platform's parts go.
  ~audioSession();

  // tnProcAudioStart, tnProcAudioStop, tnPickFile, tnPickFileAsync, as far as the platform has them.
  pageFunctions functions();

 private:
  class desktopWindows;
  std::unique_ptr<AudioWindows> windows_;
  std::unique_ptr<AppAudioSource> source_;
  std::unique_ptr<FilePicker> picker_;
  std::function<void(const std::string&)> eval_;
  std::optional<appAudio> audio_;
  std::optional<filePick> pick_;
};

}  // namespace talvorn
