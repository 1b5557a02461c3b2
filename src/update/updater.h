#pragma once
// The self-update: the server's version manifest, the signed executable, the swap beside the running
// file, the restart, and the periodic check.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/os.h"
#include "base/worker.h"
#include "net/transport.h"
#include "update/crypto.h"

namespace talvorn {

class ProgramControl;
class Shell;

// Downloads are capped: what the program runs is never larger than this.
inline constexpr std::uint64_t maxExecutableBytes = 256u << 20;
inline constexpr std::uint64_t minExecutableBytes = 1u << 20;
inline constexpr std::size_t maxSignatureBytes = 4096;
inline constexpr std::size_t maxManifestBytes = 64u << 10;

// Every executable carries this text followed by its version and a line break, so the version of a
// downloaded build can be read from its bytes.
inline constexpr std::string_view versionMarkPrefix = "talvorn-build-version=";

// A GET whose body is read into memory, at most `limit` bytes (`truncated` tells a longer one).
result<std::pair<httpResponse, std::string>> fetchText(const httpGetFn& get, const std::string& url,
                                                       std::chrono::milliseconds timeout, std::uint64_t limit,
                                                       const std::function<bool()>& cancelled);
// The member of a JSON object whose name matches `lowerName` without regard to case; null when none.
const nlohmann::json* memberNoCase(const nlohmann::json& object, const std::string& lowerName);

// Whether `signature` — the text of a signature file: base64 of 64 bytes, white space around it
// allowed — is a valid Ed25519 signature of `bytes` under `key`. No key: never.
bool signatureValid(const std::optional<ed25519Key>& key, std::string_view signature, std::string_view bytes);

// Fetches the signature at `url` and checks `bytes` with it: "" when they are properly signed, else the
// user's message in the language `lang`.
std::string verifySig(const httpGetFn& get, const std::optional<ed25519Key>& key, std::string_view bytes,
                      const std::string& url, const std::string& lang,
                      const std::function<bool()>& cancelled);

// The version an executable's bytes carry after versionMarkPrefix; nothing when none is found.
std::optional<std::string> buildVersion(std::string_view executable);

// Whether `candidate` is an executable of the same kind as the running one whose first bytes are
// `running`: an ELF file of the same class, byte order and machine, or a Windows "MZ" file.
bool sameExecutableForm(std::string_view running, std::string_view candidate);

struct updatePorts {
  httpGetFn get;
  std::function<std::string()> server;  // the origin in force, asked before every check
  Shell& shell;
  ProgramControl& program;
  std::string exe;      // the running executable's path; "" when the system cannot tell
  std::string version;  // the running program's
  std::optional<ed25519Key> key;
  std::function<std::int64_t()> unixNow;
  std::chrono::milliseconds firstCheck = std::chrono::seconds(20);
  std::chrono::milliseconds period = std::chrono::hours(6);
  std::chrono::milliseconds cleanupGap = std::chrono::milliseconds(500);
  // The swap's two renames; a step that fails after the first must put the running file back.
  std::function<result<>(const std::string& from, const std::string& to)> rename = renameDurable;
};

class updater {
 public:
  explicit updater(updatePorts p);
  ~updater();
  updater(const updater&) = delete;
  updater& operator=(const updater&) = delete;

  // Removes the previous executable and starts the periodic check, each on a thread of its own.
  void start();
  // Ends the waits, the requests and a question under way, and joins every thread. Idempotent.
  void stop();

  // "busy", "error", "latest", "ok" or "later". Waits on the network and perhaps the user: never on
  // the UI thread.
  std::string check(bool force);
  // check(true) on a thread of its own; `done` gets the result there.
  void checkForPage(std::function<void(const std::string&)> done);
  // From now on only the page installs; the periodic check only looks.
  void asked() { asked_ = true; }

  // The server's version; "" on any failure.
  std::string latest();
  // Downloads, checks and swaps in the new executable: "" when it is in place, else why not.
  std::string install();

 private:
  bool pause(std::chrono::milliseconds d);  // false when stopping
  bool stopping() const { return threads_.stopping(); }
  std::string url(const std::string& path);
  void cleanupOldExe();

  updatePorts p_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> asked_{false};
  std::atomic<bool> managedLogged_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  threadGroup threads_;
};

}  // namespace talvorn
