#pragma once
// One program's sound from the PulseAudio server (or PipeWire's PulseAudio service): every playback
// stream of the process tree is recorded from its sink's monitor, restricted to that one stream, and
// mixed. Nothing of the user's routing changes: no stream is moved and no module is loaded.
#include <atomic>
#include <cstdint>
#include <memory>

#include "capture/audio/ports.h"

namespace talvorn {

class PulseAppAudio final : public AppAudioSource {
 public:
  PulseAppAudio();
  ~PulseAppAudio() override;
  PulseAppAudio(const PulseAppAudio&) = delete;
  PulseAppAudio& operator=(const PulseAppAudio&) = delete;

  // Connects to the server libpulse finds (PULSE_SERVER, the session's own); completes once the
  // process tree's streams are known, or the connection failed.
  result<operation> activate(std::uint32_t pid, std::function<void(operation)> completed) override;
  result<std::unique_ptr<audioStream>> open(operation op, audioEvents events) override;
  void release(operation op) override;

  class capture;

 private:
  std::atomic<operation> next_{1};
  pendingCaptures<capture> pending_;
};

}  // namespace talvorn
