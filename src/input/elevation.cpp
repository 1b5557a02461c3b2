/*
 * Looks at the foreground program on each tick and, if it is elevated, not the program itself or
 * an excluded tool, and not reported before, builds the page script naming it. It also builds the
 * arguments for an elevated relaunch.
 */
#include "input/elevation.h"

#include "base/text.h"

namespace talvorn {
namespace {

// System tools a user elevates on purpose and the program itself: never worth a word to the page.
bool neverReported(const std::string& lower) {
  // Names are compared lower-cased, and any name that begins with "talvorn" counts as the program
  // itself.
  return lower == "taskmgr.exe" || lower == "mmc.exe" || lower == "regedit.exe" || lower == "consent.exe" ||
         lower.rfind("talvorn", 0) == 0;
}

}  // namespace

std::optional<std::string> elevationWatch::tick(bool pttBound) {
  if (!pttBound) return std::nullopt;
  const std::uint32_t pid = processes_.foregroundProcess();
  if (pid == 0 || pid == ownPid_) return std::nullopt;
  const ForegroundProcesses::procInfo p = processes_.procElevated(pid);
  if (!p.elevated || p.name.empty()) return std::nullopt;
  const std::string lower = toLower(p.name);
  if (neverReported(lower)) return std::nullopt;
  {
    std::lock_guard lock(elevSeenMu);
    // insert reports false for a name already in the set, so each lower-cased name is reported
    // once for the life of the watch.
    if (!elevSeen.insert(lower).second) return std::nullopt;
  }
  // The script calls the page's hook only if the page has defined it, passing the name in its
  // original case.
  return "window.__tnElevatedFg&&window.__tnElevatedFg(" + jsQuote(p.name) + ")";
}

std::string relaunchParameters(const std::vector<std::string>& args, std::uint32_t ownPid) {
  std::string out = "--restart " + std::to_string(ownPid);
  for (size_t i = 0; i < args.size(); ++i) {
    // Skips "--restart" and the old process id after it, so only the new id is passed on: args
    // {"--restart","42","--tray"} with ownPid 7 give "--restart 7 --tray".
    if (args[i] == "--restart")
      ++i;
    else if (args[i] == "--tray")
      out += " --tray";
  }
  return out;
}

}  // namespace talvorn
