#pragma once
// The command line after the program name. Flags are whole arguments compared byte for byte.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvorn {

struct commandLine {
  bool tray = false;                       // "--tray" anywhere
  bool restart = false;                    // "--restart" as the first argument
  bool hasPidArg = false;                  // a second argument follows "--restart"
  std::optional<std::int64_t> restartPid;  // that argument, when it is a decimal process id
  int clearCache = 0;                      // how many "--clearcache" arguments
  std::string link;                        // the first `talvorn:` link, or empty
  std::optional<std::string> origin;       // the first argument that looks like a server origin
};

commandLine parseCommandLine(const std::vector<std::string>& args);

// Whether `a` is a `talvorn:` link: the scheme in any letter case, under 2048 bytes.
bool isLink(const std::string& a);
// The first argument that is a `talvorn:` link (letter case ignored, under 2048 bytes), or "".
std::string linkArg(const std::vector<std::string>& args);

}  // namespace talvorn
