#pragma once
// Elevated programs: input to a window that runs with administrator rights does not reach the hooks
// of a program without them, so push-to-talk is silent while one has the focus. The watch tells the
// page, once per program name; the program can also start itself elevated.
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace talvorn {

// What the watch asks of the platform.
class ForegroundProcesses {
 public:
  virtual ~ForegroundProcesses() = default;
  // The process that owns the foreground window; 0 when there is none.
  virtual std::uint32_t foregroundProcess() = 0;
  struct procInfo {
    bool elevated = false;
    std::string name;  // the executable's file name in its own letter case; empty when unknown
  };
  virtual procInfo procElevated(std::uint32_t pid) = 0;
};

class elevationWatch {
 public:
  elevationWatch(ForegroundProcesses& processes, std::uint32_t ownPid)
      : processes_(processes), ownPid_(ownPid) {}
  // One look at the foreground (every 1.5 s while "ptt" is bound): the page's script for an elevated
  // program not reported before.
  std::optional<std::string> tick(bool pttBound);

 private:
  ForegroundProcesses& processes_;
  const std::uint32_t ownPid_;
  std::mutex elevSeenMu;
  std::set<std::string> elevSeen;  // lower-cased names, under elevSeenMu
};

// The elevated copy's parameters: "--restart" and this process's id, then " --tray" for every
// "--tray" of `args` (the program's arguments without its name); a "--restart" of `args` and the
// argument after it, and every other argument, are dropped.
std::string relaunchParameters(const std::vector<std::string>& args, std::uint32_t ownPid);

}  // namespace talvorn
