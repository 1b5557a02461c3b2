#pragma once
// What application audio needs of the system: the desktop's windows with their processes, and one
// program's sound.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace talvorn {

// A top-level window as application audio finds it.
struct audioWindow {
  std::uint64_t id = 0;
  std::string title;          // UTF-8
  std::uint64_t process = 0;  // 0 when the window names none
  bool visible = false;
};

class AudioWindows {
 public:
  virtual ~AudioWindows() = default;
  // Every top-level window, topmost first.
  virtual std::vector<audioWindow> windows() = 0;
  // The window `id` while it exists; nothing once it has closed.
  virtual std::optional<audioWindow> find(std::uint64_t id) = 0;
  virtual std::uint64_t ownProcess() = 0;
};

// The one format of every packet: 48 kHz, 2 channels interleaved, signed 16-bit little-endian.
inline constexpr int pcmRate = 48000;
inline constexpr int pcmChannels = 2;
inline constexpr int pcmFrameBytes = 4;

// A running capture of one program's sound; destroying it stops the capture and joins its threads.
class audioStream {
 public:
  virtual ~audioStream() = default;
};

// What a running capture reports, from its own thread.
struct audioEvents {
  // A packet of whole frames; silence comes as zeros, so the stream keeps time.
  std::function<void(std::string pcm)> packet;
  // The capture ended on its own after it started (the sound system went away, a packet call failed).
  std::function<void(const std::string& why)> ended;
};

// The sound one process and its child processes play. A capture starts in two steps, as the systems
// do it: an activation that completes later, then the opening of what it activated.
class AppAudioSource {
 public:
  virtual ~AppAudioSource() = default;
  using operation = std::uint64_t;
  // Asks for a capture of `pid`'s process tree. The system's completion reaches `completed` with the
  // operation returned here, from any thread, possibly before this returns, possibly long after the
  // caller stopped waiting for it. Fails when the request itself is refused.
  virtual result<operation> activate(std::uint32_t pid, std::function<void(operation)> completed) = 0;
  // Opens the capture of a completed operation; its packets and its end go to `events`.
  virtual result<std::unique_ptr<audioStream>> open(operation op, audioEvents events) = 0;
  // Lets go of an operation that will not be opened: a stale completion, a time-out, a stop.
  virtual void release(operation op) = 0;
};

// The captures a source activated and the caller has not yet opened or let go, by operation.
template <class T>
class pendingCaptures {
 public:
  void put(AppAudioSource::operation op, std::unique_ptr<T> c) {
    std::lock_guard lock(mu_);
    items_[op] = std::move(c);
  }
  // Takes the capture of `op` out; none when there is none. The caller ends it outside the lock.
  std::unique_ptr<T> take(AppAudioSource::operation op) {
    std::lock_guard lock(mu_);
    auto it = items_.find(op);
    if (it == items_.end()) return nullptr;
    std::unique_ptr<T> c = std::move(it->second);
    items_.erase(it);
    return c;
  }

 private:
  std::mutex mu_;
  std::map<AppAudioSource::operation, std::unique_ptr<T>> items_;
};

}  // namespace talvorn
