#pragma once
// Where the program keeps its files and which server it loads.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace talvorn {

// `TALVORN-data` beside the executable when that folder can be created and written, else
// `TALVORN` in the per-user fallback folder. Decided anew on every call.
std::string dataDir();
// `TALVORN-data` beside the executable, where the start log always lives.
std::string exeDataDir();

// Why a candidate server origin (trailing "/" removed) cannot be used; unset when it can.
using originCheck = std::function<std::optional<std::string>(const std::string& origin)>;

// The server origin: the first origin argument, else `server.txt` beside the executable, else the
// built-in origin; without trailing "/". `args` excludes the program name. A candidate that `check`
// refuses is passed over with a start-log line.
std::string serverURL(const std::vector<std::string>& args, const originCheck& check = {});
// The origin rule shared by the command line and `server.txt`: at least four bytes beginning with "http".
bool looksLikeOrigin(const std::string& s);
// The first argument of four or more bytes that begins with "http", as given.
std::optional<std::string> originArg(const std::vector<std::string>& args);

}  // namespace talvorn
