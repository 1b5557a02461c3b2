#pragma once
// Where the program keeps its files and which server it loads.
#include <optional>
#include <string>
#include <vector>

namespace talvorn {

// `TALVORN-data` beside the executable when that folder can be created and written, else
// `TALVORN` in the per-user fallback folder. Decided anew on every call.
std::string dataDir();
// `TALVORN-data` beside the executable, where the start log always lives.
std::string exeDataDir();

// The server origin: the first origin argument, else `server.txt` beside the executable, else the
// built-in origin; without trailing "/". `args` excludes the program name.
std::string serverURL(const std::vector<std::string>& args);
// The origin rule shared by the command line and `server.txt`: at least four bytes beginning with "http".
bool looksLikeOrigin(const std::string& s);
// The first argument of four or more bytes that begins with "http", as given.
std::optional<std::string> originArg(const std::vector<std::string>& args);

}  // namespace talvorn
