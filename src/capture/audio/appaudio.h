#pragma once
// One other program's sound for the page: the process behind a window, a capture of that process
// tree, its packets queued for "/pa", and the end of it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/worker.h"
#include "capture/audio/ports.h"
#include "capture/loopback/streams.h"

namespace talvorn {

// The process behind a window reference and the window's title; process 0 when no window fits.
struct windowMatch {
  std::uint64_t pid = 0;
  std::string title;
};

// "window:<id>:..." names a window by id while it exists; anything else (a closed window's reference
// included) is the exact title of a visible window, the topmost first.
windowMatch pidForWindow(AudioWindows& windows, const std::string& reference);

// Hands the system's completions to the activation waiting for them. A completion counts only for the
// operation its activation returned: one that comes late, after its own wait gave up, never passes
// for the next activation's.
class activations {
 public:
  enum class outcome { completed, stopped, timedOut };
  // From any thread, also before the activation has returned its operation.
  void completed(AppAudioSource::operation op);
  // Waits for `op`'s completion, for `stopped` to turn true, or for `limit`.
  outcome waitFor(AppAudioSource::operation op, const std::function<bool()>& stopped,
                  std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  AppAudioSource::operation awaited_ = 0;
  bool done_ = false;
  // Completions that came while nobody waited: the next wait may be for one of them.
  std::vector<AppAudioSource::operation> early_;
};

class appAudio {
 public:
  struct ports {
    audioServer& server;
    AudioWindows& windows;
    AppAudioSource& source;
    // The settings' language when the answer is made.
    std::function<std::string()> lang;
    std::function<void(const std::string&)> log;
    std::chrono::milliseconds activationLimit = std::chrono::seconds(6);
  };
  explicit appAudio(ports p);
  // Ends the running capture and joins every thread.
  ~appAudio();
  appAudio(const appAudio&) = delete;
  appAudio& operator=(const appAudio&) = delete;

  // Starts capturing the sound of the program behind `reference` in place of any running capture;
  // returns at once, and the answer's JSON text reaches `answer` from a worker once the capture runs
  // or could not start.
  void start(const std::string& reference, std::function<void(std::string)> answer);
  // Ends the running capture: its "/pa" readers end at once, the capture itself on the worker.
  void stop();

 private:
  std::string begin(const std::string& reference);  // on the worker
  void endCurrent();                                // on the worker

  ports p_;
  activations done_;
  std::mutex mu_;
  std::shared_ptr<paSession> starting_;  // under mu_: the session whose capture is starting
  std::unique_ptr<audioStream> stream_;  // the worker's alone
  worker worker_;                        // last: it stops before what it uses goes
};

}  // namespace talvorn
