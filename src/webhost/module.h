#pragma once
// A feature's part in one run of the program: what it is given, the page functions it offers, and how
// it starts and stops. The start routine builds the modules in order and ends them in reverse.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "webhost/table.h"

namespace talvorn {

class ProgramControl;
class WebView;

// A script for the page, from any thread; it only queues.
using ScriptFn = std::function<void(const std::string& script)>;

// What every module of a run may use. Everything in it outlives the modules.
struct RunContext {
  WebView& host;
  ProgramControl& program;
  // To the service's document on screen when the script runs, whichever that is.
  ScriptFn emit;
  // Called on the UI thread during a page call: what reaches the calling document only, never a
  // later one.
  std::function<ScriptFn()> callerEmit;
};

class Module {
 public:
  virtual ~Module() = default;
  // The page functions it offers; asked once, before the table is bound.
  virtual void addFunctions(PageFunctions& into) { (void)into; }
  // On the UI thread, in the order the modules were added, once the table is bound and the window
  // holds its empty first page.
  virtual void start() {}
  // A new document took the window (`trusted`: it is the service's). What the previous document
  // started ends here; what a service page must learn on load is sent here.
  virtual void documentChanged(bool trusted) { (void)trusted; }
  // Ends its threads and what the page started; in reverse order, while the window still exists.
  virtual void stop() {}
};

// The parts of one run: modules, and the steps that undo what the start routine did itself. Ended in
// reverse order of adding, each module stopped and then destroyed, when the run ends or a step throws.
class RunParts {
 public:
  RunParts() = default;
  RunParts(const RunParts&) = delete;
  RunParts& operator=(const RunParts&) = delete;
  ~RunParts() { end(); }

  template <class M, class... Args>
  M& add(Args&&... args) {
    auto module = std::make_unique<M>(std::forward<Args>(args)...);
    M& made = *module;
    parts_.push_back({std::move(module), nullptr});
    return made;
  }
  // `undo` runs at its place in the reverse order.
  void onEnd(std::function<void()> undo) { parts_.push_back({nullptr, std::move(undo)}); }

  PageFunctions functions() const;
  void start() const;
  void documentChanged(bool trusted) const;
  // Idempotent.
  void end();

 private:
  struct part {
    std::unique_ptr<Module> module;
    std::function<void()> undo;
  };
  std::vector<part> parts_;
};

}  // namespace talvorn
