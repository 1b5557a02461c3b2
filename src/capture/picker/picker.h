#pragma once
// The user picks a local file, the page learns its name and size and fetches it once from "/pf";
// the folder never reaches the page.
#include <functional>
#include <memory>
#include <string>

#include "base/worker.h"
#include "capture/loopback/streams.h"
#include "capture/picker/ports.h"

namespace talvorn {

struct pickGate;

// The dialog for a kind of file: "audio" offers the audio files first, anything else every file.
pickRequest pickDialogFor(const std::string& kind, const std::string& lang);

class filePick {
 public:
  struct ports {
    captureServer& server;
    FilePicker& picker;
    std::function<std::string()> lang;
    std::function<void(const std::string&)> log;
  };
  explicit filePick(ports p);
  // Joins the worker; an answer that has not come by then is given as a failed pick.
  ~filePick();
  filePick(const filePick&) = delete;
  filePick& operator=(const filePick&) = delete;

  // On the UI thread: shows the dialog and returns at once; the answer's JSON text reaches `answer`
  // exactly once, from another thread, when the dialog has closed.
  void pick(const std::string& kind, std::function<void(std::string)> answer);
  // The same, with the answer as the page's callback script for `requestId`.
  void pickAsync(const std::string& kind, const std::string& requestId,
                 std::function<void(std::string script)> eval);

 private:
  // Registers the chosen file for one fetch; the answer for the page.
  std::string registered(const std::string& path);

  ports p_;
  std::shared_ptr<pickGate> gate_;
  worker worker_;  // looks at the chosen file off the UI thread
};

}  // namespace talvorn
