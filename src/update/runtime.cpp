/*
 * Downloads a fixed-version browser runtime as a zip, unpacks it into a `.part` folder, checks
 * each file against a signed list, and makes it the folder named by `current`.
 * runtimeRepair::start claims a run under the mutex and hands run() to the thread group. run()
 * reports progress through set() into the shared JSON record that state() copies out, and
 * failWith() ends any step with state "error". verifyWV2 compares the unpacked folder with the
 * list through walk(). fixedRuntimeFolder reads `current` back at a later start.
 */
#include "update/runtime.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "base/fspath.h"
#include "base/os.h"
#include "base/program.h"
#include "base/startlog.h"
#include "base/text.h"
#include "update/updater.h"
#include "update/version.h"
#include "update/zip.h"

namespace talvorn {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Walks `dir`, folders before their contents and names in lexical order, calling `visit` for every
// entry that is not a folder; stops at the first non-empty answer.
std::string walk(const fs::path& root, const fs::path& dir,
                 const std::function<std::string(const fs::path& rel, const fs::file_status&)>& visit) {
  std::error_code ec;
  std::vector<fs::path> names;
  // Names are gathered first so they can be sorted; an iteration error ends the whole walk with
  // its message.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path());
  if (ec) return ec.message();
  std::sort(names.begin(), names.end());
  for (const fs::path& p : names) {
    // symlink_status does not follow links, so a link to a folder reaches `visit` as a link and is
    // not walked into.
    const fs::file_status st = fs::symlink_status(p, ec);
    if (ec) return ec.message();
    std::string stop =
        st.type() == fs::file_type::directory ? walk(root, p, visit) : visit(p.lexically_relative(root), st);
    if (!stop.empty()) return stop;
  }
  return "";
}

}  // namespace

std::string verifyWV2(const httpGetFn& get, const std::optional<ed25519Key>& key, const std::string& server,
                      const std::string& folder, const std::string& version,
                      const std::function<bool()>& cancelled) {
  // A fetch counts when it got status 200.
  const auto body = [&](const std::string& url, std::size_t limit) -> std::optional<std::string> {
    auto got = fetchText(get, url, 30s, limit, cancelled);
    if (!got || got->first.status != 200) return std::nullopt;
    return std::move(got->second);
  };
  auto list = body(server + "/download/wv2-manifest.json", maxRuntimeListBytes);
  // The signature is fetched only when the list arrived. A missing list, a missing signature, or
  // one that does not verify under `key` gives the same message; with no key it never verifies.
  auto sig = list ? body(server + "/download/wv2-manifest.json.sig", maxSignatureBytes) : std::nullopt;
  if (!list || !sig || !signatureValid(key, *sig, *list)) return "runtime file list is not signed";
  // Parsing with exceptions off gives a discarded value on bad text; that is not an object, so
  // memberNoCase returns null and bad text ends at the version message.
  const json doc = json::parse(*list, nullptr, false);
  const json* ver = memberNoCase(doc, "ver");
  const json* files = memberNoCase(doc, "files");
  // An empty `files` object is refused: with no listed files, an empty folder would otherwise
  // match the count check at the end.
  if (!ver || !ver->is_string() || *ver != version || !files || !files->is_object() || files->empty())
    return "runtime version does not match the signed list";

  std::set<std::string> verified;  // distinct names, however the walk meets them
  const fs::path root = u8path(folder);
  std::string stop = walk(root, root, [&](const fs::path& rel, const fs::file_status& st) -> std::string {
    const std::string shown = u8str(rel);  // the system's form
    std::string key = shown;
    // List keys use forward slashes, so a relative path `a\b.dll` from the system is looked up as
    // `a/b.dll`; messages keep the system's form.
    std::replace(key.begin(), key.end(), '\\', '/');
    const auto listed = files->find(key);
    // Only regular files are read: a pipe would block, a link could read outside the folder.
    if (listed == files->end() || st.type() != fs::file_type::regular) return "unexpected file " + shown;
    std::ifstream in(root / rel, std::ios::binary);
    if (!in) return "cannot read " + shown;
    sha256 digest;
    std::string buf(1 << 16, '\0');
    // Reads 64 KiB blocks. The last, short read fails the stream but still leaves gcount() bytes,
    // which the second clause hashes before the loop ends; bad() then tells a real read error from
    // end of file.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
      digest.add(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
    if (in.bad()) return "cannot read " + shown;
    // A listed value that is not a string counts as changed; otherwise it is compared as text with
    // sha256::hex().
    if (!listed->is_string() || digest.hex() != listed->get<std::string>())
      return "file " + shown + " was changed";
    verified.insert(key);
    return "";
  });
  if (!stop.empty()) return stop;
  // Every file the walk met was listed, so the counts are equal only when each listed name was
  // met; 3 listed and 2 found gives "runtime files missing".
  return verified.size() == files->size() ? "" : "runtime files missing";
}

std::optional<std::string> fixedRuntimeFolder(const std::string& wv2Dir) {
  // Any non-empty value of the variable turns the fixed runtime off; an empty value does not.
  if (auto off = envVar("TALVORN_NO_FIXED_WV2"); off && !off->empty()) return std::nullopt;
  auto current = readFileLimited(u8str(u8path(wv2Dir) / "current"), 256);
  if (!current) return std::nullopt;
  const std::string name = trimSpace(*current);
  // The name must stay one level inside `wv2Dir`: separators, a drive colon, `.` and `..` are
  // refused.
  if (name.empty() || name.find_first_of("/\\:") != std::string::npos || name == "." || name == "..")
    return std::nullopt;
  const fs::path folder = u8path(wv2Dir) / u8path(name);
  std::error_code ec;
  // Only a folder that still holds the runtime's executable is used; otherwise the start uses no
  // fixed runtime.
  if (!fs::is_regular_file(folder / "msedgewebview2.exe", ec)) return std::nullopt;
  return u8str(folder);
}

runtimeRepair::runtimeRepair(runtimePorts p) : p_(std::move(p)) {}

runtimeRepair::~runtimeRepair() {
  stop();
}

void runtimeRepair::stop() {
  threads_.stop();
}

json runtimeRepair::state() const {
  // Copied under the lock, so the page gets a consistent snapshot while run() keeps writing.
  std::lock_guard lock(mu_);
  return state_;
}

void runtimeRepair::set(const json& pairs) {
  std::lock_guard lock(mu_);
  // Merges: only the given keys are overwritten, the others keep their values.
  for (auto it = pairs.begin(); it != pairs.end(); ++it) state_[it.key()] = it.value();
}

bool runtimeRepair::start() {
  {
    std::lock_guard lock(mu_);
    if (!p_.applies) {
      state_["state"] = "unsupported";
      state_["note"] = "The browser runtime here is the system's WebKitGTK: a fixed runtime does not apply";
      return false;
    }
    if (!p_.key) {
      state_["state"] = "unsupported";
      state_["note"] = "This build cannot repair the browser runtime: it was built without an update key";
      return false;
    }
    const std::string s = state_["state"];
    // A run still downloading or extracting refuses a second one; after "idle", "done" or "error"
    // a new run may begin.
    if (s == "download" || s == "extract") return false;
    state_["state"] = "download";
    // Progress and the last error are reset at once so the page does not show the previous run's
    // values.
    state_["got"] = 0;
    state_["error"] = "";
  }
  // The claim is made under the lock before the thread exists, so two quick calls cannot both
  // start. If the group refuses, the state moves to "error" instead of staying at "download".
  if (!threads_.run([this] { run(); })) {
    failWith("the program is ending");
    return false;
  }
  return true;
}

void runtimeRepair::failWith(const std::string& message) {
  startLog("wv2 fix failed: " + message);
  set({{"state", "error"}, {"error", message}});
}

std::string runtimeRepair::unpack(const std::string& archive, const fs::path& part) {
  auto zip = zipReader::open(archive);
  if (!zip) return zip.error();
  std::error_code ec;
  for (const zipEntry& e : zip->entries()) {
    // Stopping is checked before each entry, so a stop waits for at most one extraction.
    if (threads_.stopping()) return "the program is ending";
    // Names that would leave the folder, name a device, or entries that are not plain files or
    // folders are not unpacked.
    if (!safeEntryName(e.name) || (!e.regular && !e.directory)) {
      startLog("wv2 archive entry skipped: " + e.name);
      continue;
    }
    const fs::path target = part / u8path(e.name);
    if (e.directory) {
      // The error code is not acted on here; run() checks for the runtime's executable and
      // verifyWV2 reports any file that did not arrive.
      fs::create_directories(target, ec);
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    if (auto put = zip->extract(e, u8str(target)); !put) return "extract failed: " + put.error();
  }
  return "";
}

void runtimeRepair::run() {
  const auto cancelled = [this] { return threads_.stopping(); };
  // Trailing slashes are trimmed so each path below joins with exactly one slash.
  const std::string server = trimTrailingSlashes(p_.server());

  // The status is not checked here: any body without a plain `ver` string ends as "no runtime on
  // the server".
  auto got = fetchText(p_.get, server + "/download/wv2-fixed.json", 15s, maxManifestBytes, cancelled);
  if (!got) return failWith(got.error());
  const json manifest = json::parse(got->second, nullptr, false);
  const json* verField = memberNoCase(manifest, "ver");
  const json* sizeField = memberNoCase(manifest, "size");
  // The version becomes a folder name: digits and dots only.
  if (!verField || !verField->is_string() || !plainVersion(verField->get<std::string>()))
    return failWith("no runtime on the server");
  const std::string ver = verField->get<std::string>();
  // A missing or non-integer size becomes 0, which turns off the length check after the download.
  const std::int64_t size = sizeField && sizeField->is_number_integer() ? sizeField->get<std::int64_t>() : 0;
  set({{"size", size}, {"ver", ver}});

  const fs::path dir = u8path(p_.wv2Dir);
  std::error_code ec;
  // Its error is left to the ofstream below, which fails to open when the folder is missing.
  fs::create_directories(dir, ec);
  const fs::path zipPath = dir / "dl.zip";
  {
    std::ofstream out(zipPath, std::ios::binary | std::ios::trunc);
    if (!out) return failWith("cannot create " + u8str(zipPath));
    std::int64_t got = 0;
    httpRequest a;
    a.url = server + "/download/wv2-fixed-x64.zip";
    a.timeout = 3600s;
    a.limit = maxRuntimeArchiveBytes;
    a.cancelled = cancelled;
    // Each piece is written, counted, and published as "got" so the page can show progress; it
    // returns whether the stream is still good.
    a.sink = [&](std::string_view piece) {
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      got += static_cast<std::int64_t>(piece.size());
      set({{"got", got}});
      return static_cast<bool>(out);
    };
    auto done = p_.get(a);
    if (!done) return failWith(done.error());
    if (done->status != 200) return failWith(done->statusLine);
    out.close();
    // Complete only when the stream closed cleanly, the transport did not stop at the limit, and,
    // when the manifest gave a size of at least 1, the count equals it; size 1000 with 999
    // received fails.
    if (!out || done->truncated || (size >= 1 && got != size)) {
      fs::remove(zipPath, ec);
      return failWith("download incomplete (" + std::to_string(got) + " of " + std::to_string(size) + ")");
    }
  }

  set({{"state", "extract"}});
  const fs::path part = dir / (ver + ".part");
  // Leftovers of an earlier run are cleared first; verifyWV2 would report any extra file as
  // unexpected.
  fs::remove_all(part, ec);
  std::string unpacked = unpack(u8str(zipPath), part);
  // The archive goes whatever the outcome, before the outcome is told: a failed run leaves no large
  // file behind.
  fs::remove(zipPath, ec);
  if (!unpacked.empty()) return failWith(unpacked);
  // A quick local check before the signed list is fetched.
  if (!fs::is_regular_file(part / "msedgewebview2.exe", ec)) return failWith("runtime files missing");
  // The signed list must name this same `ver`, so the files are checked against the version just
  // downloaded.
  if (std::string wrong = verifyWV2(p_.get, p_.key, server, u8str(part), ver, cancelled); !wrong.empty()) {
    fs::remove_all(part, ec);
    return failWith(wrong);
  }

  // The verified folder goes under a name of its own, and `current` switches to it in one rename:
  // at every moment one complete runtime is the one in use.
  std::string name = ver;
  // The first free name among `ver`, `ver-2`, `ver-3` and so on; symlink_status also counts a
  // dangling link as taken.
  for (int n = 2; fs::exists(fs::symlink_status(dir / name, ec)); ++n) name = ver + "-" + std::to_string(n);
  if (auto moved = renameDurable(u8str(part), u8str(dir / name)); !moved) return failWith(moved.error());
  if (auto switched = writeFileAtomic(u8str(dir / "current"), name); !switched)
    return failWith(switched.error());
  // The same version installed before is no longer named by `current`; a running browser may still
  // hold it, then it stays.
  if (name != ver) fs::remove_all(dir / ver, ec);
  startLog("wv2 fixed runtime installed " + ver);
  set({{"state", "done"}});
  // The page has time to read "done" before the restart; a stop during this wait means no restart.
  std::this_thread::sleep_for(p_.restartDelay);
  if (!cancelled()) (void)p_.program.restartSelf();
}

}  // namespace talvorn
