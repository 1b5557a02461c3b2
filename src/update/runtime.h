#pragma once
// The fixed-version browser runtime: downloaded from the server, unpacked, verified file by file
// against a signed list, and switched in for the next start.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/worker.h"
#include "net/transport.h"
#include "update/crypto.h"

namespace talvorn {

class ProgramControl;

inline constexpr std::size_t maxRuntimeListBytes = 1u << 20;
inline constexpr std::uint64_t maxRuntimeArchiveBytes = std::uint64_t{1} << 30;

// Compares `folder` with the signed file list of the server: "" when every listed file is there
// unchanged and nothing else is, else what is wrong. Only regular files are read; anything else in
// the folder (a link, a pipe) is reported as unexpected.
std::string verifyWV2(const httpGetFn& get, const std::optional<ed25519Key>& key, const std::string& server,
                      const std::string& folder, const std::string& version,
                      const std::function<bool()>& cancelled);

// The folder of the verified runtime to use at this start, from `wv2Dir`/current; nothing when none
// is installed or `TALVORN_NO_FIXED_WV2` says not to.
std::optional<std::string> fixedRuntimeFolder(const std::string& wv2Dir);

struct runtimePorts {
  httpGetFn get;
  std::function<std::string()> server;
  ProgramControl& program;
  std::string wv2Dir;  // the data folder's "wv2"
  std::optional<ed25519Key> key;
  // Whether a fixed runtime means anything on this platform; when not, a run only says so.
  bool applies = true;
  std::chrono::milliseconds restartDelay = std::chrono::milliseconds(1500);
};

// tnFixWebView's runs and the state record tnFixWebViewState reads.
class runtimeRepair {
 public:
  explicit runtimeRepair(runtimePorts p);
  ~runtimeRepair();
  runtimeRepair(const runtimeRepair&) = delete;
  runtimeRepair& operator=(const runtimeRepair&) = delete;

  // Starts a run on a thread of its own; false, doing nothing, while one downloads or unpacks.
  bool start();
  nlohmann::json state() const;
  void stop();

 private:
  void run();
  // Unpacks the archive into `part`: "" or why not.
  std::string unpack(const std::string& archive, const std::filesystem::path& part);
  void set(const nlohmann::json& pairs);
  void failWith(const std::string& message);

  runtimePorts p_;
  mutable std::mutex mu_;
  nlohmann::json state_ = {{"state", "idle"}};
  threadGroup threads_;
};

}  // namespace talvorn
