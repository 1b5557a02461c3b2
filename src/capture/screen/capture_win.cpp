#include "capture/screen/capture_win.h"

#include "capture/screen/process_win.h"
#include "capture/screen/sources_win.h"

namespace talvorn {

capturePorts windowsCapturePorts(const std::string& dataDir, std::function<HWND()> ownWindow) {
  capturePorts p;
  p.sources = std::make_unique<WinCaptureSources>(std::move(ownWindow));
  p.start = startProcessWin();
  p.encoders = {"h264_nvenc", "h264_amf", "h264_qsv", "libx264"};
  p.command = [](const gcReq& r, const std::string& encoder,
                 CaptureSources&) -> result<std::vector<std::string>> {
    return gfxcaptureCommand(r, encoder);
  };
  // Windows provides no tool of its own: it is always the downloaded one.
  p.tool = {dataDir + "\\ffmpeg\\ffmpeg.exe", "/download/ffmpeg.exe.gz", "MZ", ""};
  return p;
}

}  // namespace talvorn
