#pragma once
// One program's sound and the file picker for one run, joined to the platform and to the page's
// functions.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/audio/appaudio.h"
#include "capture/audio/ports.h"
#include "capture/loopback/streams.h"
#include "capture/picker/picker.h"
#include "desktop/ports.h"
#include "page/table.h"

namespace talvorn {

// The desktop's windows as application audio looks at them.
std::unique_ptr<AudioWindows> audioWindowsOf(WindowList& windows);

class audioSession {
 public:
  // Either part may be missing on a platform that lacks it; its functions are then not offered.
  // `callerEval`, called on the UI thread during a page call, gives what runs a script in the calling
  // page from any thread, and in no other document.
  using evalFn = std::function<void(const std::string&)>;
  audioSession(audioServer& audio, captureServer& capture, WindowList* windows,
               std::unique_ptr<AppAudioSource> source, std::unique_ptr<FilePicker> picker,
               std::function<evalFn()> callerEval);
  // tnProcAudioStart, tnProcAudioStop, tnPickFile, tnPickFileAsync, as far as the platform has them.
  pageFunctions functions();
  // The page that asked is gone: its sound capture ends and its picked files' addresses stop working.
  void pageGone();

 private:
  std::unique_ptr<AudioWindows> windows_;
  std::unique_ptr<AppAudioSource> source_;
  std::unique_ptr<FilePicker> picker_;
  std::function<evalFn()> callerEval_;
  captureServer& files_;
  // After the platform's parts they use: they end the capture and join their threads first.
  std::optional<appAudio> audio_;
  std::optional<filePick> pick_;
};

}  // namespace talvorn
