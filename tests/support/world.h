#pragma once
// A test process's world of its own: its own network (a private loopback and abstract sockets), mounts
// with shared memory (/dev/shm) of its own, processes (a PID namespace with its own /proc, so
// no process of the machine is seen and none of the test's outlives it), an environment without the host's
// proxies and desktop, and X servers that are checked to be its own. Tests that run side by side, or beside
// anything else on the machine, never meet.
#include <sys/types.h>

#include <string>

namespace talvorn::testworld {

// Clears the host's proxies, desktop and session settings from the environment and sets one locale
// (so what a test sees does not depend on the machine's user), and moves the calling process into its own
// namespaces. Call first thing in main, before any thread exists: the process forks, and the test program
// goes on as the second process of the new PID namespace while the first reaps orphans; when the test program
// ends, every process it left ends with the namespace, and the caller's exit status is the test program's.
// Needs root, as on the test machines; without it the process goes on in the machine's world and false is
// returned (after a line on stderr), which a caller reports or turns into a failure.
bool enter(const char* who);

// Makes what is written under `folder` this world's alone (an account made in /etc, say): the writes
// go to an overlay that ends with the world's mounts, so nothing is left behind even when the test is
// killed. Needs the world of enter(); throws std::runtime_error when the overlay cannot be made.
void keepWritesPrivate(const std::string& folder);

// Xvfb on a display number it picks itself, checked to be this server (the process that answers on
// the display's socket); stopped when the object goes away. Throws std::runtime_error when none starts.
class xServer {
 public:
  explicit xServer(const std::string& geometry = "1600x1000x24");
  ~xServer();
  xServer(const xServer&) = delete;
  xServer& operator=(const xServer&) = delete;
  const std::string& display() const { return display_; }  // ":N"
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace talvorn::testworld
