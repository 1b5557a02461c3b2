#pragma once
// One program's sound from Windows' process loopback (Windows 10 version 2004 and newer): the sound
// of a process and its child processes, converted by the system to the fixed PCM format. Each capture
// runs on a thread of its own, a multithreaded COM apartment, from its activation to its end.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "capture/audio/ports.h"

namespace talvorn {

class WinAppAudio final : public AppAudioSource {
 public:
  // `lang`: the settings' language, for the two texts that have a Persian form.
  explicit WinAppAudio(std::function<std::string()> lang);
  ~WinAppAudio() override;
  WinAppAudio(const WinAppAudio&) = delete;
  WinAppAudio& operator=(const WinAppAudio&) = delete;

  result<operation> activate(std::uint32_t pid, std::function<void(operation)> completed) override;
  result<std::unique_ptr<audioStream>> open(operation op, audioEvents events) override;
  void release(operation op) override;

  class capture;

 private:
  std::function<std::string()> lang_;
  pendingCaptures<capture> pending_;
};

}  // namespace talvorn
