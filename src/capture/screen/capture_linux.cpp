/*
 * Builds the Linux capture ports. Sources come from X11 on $DISPLAY, children are started by
 * startChild, and a list of encoder names is given. A command maker checks the requested screen or
 * window and then builds an x11grab command. The tool's description includes a copy found on
 * $PATH.
 */
#include "capture/screen/capture_linux.h"

#include <unistd.h>

#include <cstdint>
#include <filesystem>

#include "base/os.h"
#include "base/text.h"
#include "capture/screen/process_linux.h"
#include "capture/screen/sources_x11.h"

namespace talvorn {

namespace {

// The first regular, executable `name` in a folder of $PATH; empty when there is none.
std::string onPath(const std::string& name) {
  // No PATH gives an empty result; otherwise the first matching folder wins.
  const auto path = envVar("PATH");
  if (!path) return {};
  for (const auto& dir : splitAll(*path, ':')) {
    if (dir.empty() || dir.front() != '/') continue;  // a relative folder would depend on where we run
    const std::string candidate = dir + "/" + name;
    std::error_code ec;
    // Must be a regular file and executable for this process; a folder named ffmpeg is skipped.
    if (std::filesystem::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

}  // namespace

capturePorts linuxCapturePorts(const std::string& dataDir) {
  capturePorts p;
  // ":0" when DISPLAY is unset.
  const std::string display = envVar("DISPLAY").value_or(":0");
  p.sources = std::make_unique<X11CaptureSources>(display.c_str(), static_cast<std::uint64_t>(getpid()));
  p.start = startChild;
  p.encoders = {"h264_nvenc", "h264_vaapi", "h264_qsv", "libx264"};
  p.command = [display](const gcReq& r, const std::string& encoder,
                        CaptureSources& sources) -> result<std::vector<std::string>> {
    captureScreen screen;
    // An empty window asks for a whole screen; for a window, `screen` stays default-constructed.
    if (r.window.empty()) {
      const auto screens = sources.screens();
      // A negative index becomes a huge value under the cast and is refused as well.
      if (static_cast<std::size_t>(r.screen) >= screens.size())
        return fail("there is no screen " + std::to_string(r.screen));
      screen = screens[static_cast<std::size_t>(r.screen)];
    } else if (r.window.size() > 10 || std::stoull(r.window) > UINT32_MAX) {
      return fail("there is no window " + r.window);  // X window ids are 32-bit
    }
    return x11grabCommand(r, encoder, display, screen);
  };
  p.tool = {dataDir + "/ffmpeg/ffmpeg", "/download/ffmpeg.gz",
            "\x7f"
            "ELF",
            onPath("ffmpeg")};
  return p;
}

}  // namespace talvorn
