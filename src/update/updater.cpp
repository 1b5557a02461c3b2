/*
 * Self-update: reads the server's version manifest, downloads the executable into memory, checks
 * its form, its Ed25519 signature and the version it carries, then swaps it in beside the running
 * file with two renames and restarts. check() serves both the periodic thread that start() runs
 * and the page's checkForPage(). busy_ allows one check at a time, and asked_ keeps the periodic
 * check from installing. stop() sets stopped_ under mu_ to wake pause(), and the thread group's
 * stopping flag cancels requests and the yes/no question.
 */
#include "update/updater.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/fspath.h"
#include "base/os.h"
#include "base/program.h"
#include "base/settings.h"
#include "base/shell.h"
#include "base/startlog.h"
#include "base/text.h"
#include "update/version.h"

namespace talvorn {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The user's texts of an update, English and Persian.
std::string say(const std::string& l, const char* en, const char* fa) {
  // Any language other than "fa" gets the English text.
  return l == "fa" ? fa : en;
}

// The first bytes of a file; "" when it cannot be read.
std::string head(const std::string& path, std::size_t n) {
  std::ifstream in(u8path(path), std::ios::binary);
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  // A short or unreadable file gives fewer bytes, down to ""; the max keeps a negative count from
  // reaching resize.
  out.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return out;
}

}  // namespace

result<std::pair<httpResponse, std::string>> fetchText(const httpGetFn& get, const std::string& url,
                                                       std::chrono::milliseconds timeout, std::uint64_t limit,
                                                       const std::function<bool()>& cancelled) {
  std::string body;
  httpRequest r;
  r.url = url;
  r.timeout = timeout;
  r.limit = limit;
  r.cancelled = cancelled;
  // The sink accepts every piece; the size cap is left to the transport through `limit`, which
  // reports it as `truncated`.
  r.sink = [&body](std::string_view piece) {
    body.append(piece);
    return true;
  };
  auto got = get(r);
  if (!got) return fail(got.error());
  // The status is not judged here; each caller decides what a non-200 answer means.
  return std::pair{*got, std::move(body)};
}

const nlohmann::json* memberNoCase(const nlohmann::json& object, const std::string& lowerName) {
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (toLower(it.key()) == lowerName) return &it.value();
  return nullptr;
}

bool signatureValid(const std::optional<ed25519Key>& key, std::string_view signature,
                    std::string_view bytes) {
  auto raw = base64Decode(trimSpace(std::string(signature)));
  // The text is trimmed and decoded and must be exactly 64 bytes before the key is tried.
  return key && raw && raw->size() == 64 && ed25519Valid(*key, *raw, bytes);
}

std::string verifySig(const httpGetFn& get, const std::optional<ed25519Key>& key, std::string_view bytes,
                      const std::string& url, const std::string& l, const std::function<bool()>& cancelled) {
  auto got = fetchText(get, url, 30s, maxSignatureBytes, cancelled);
  if (!got) return say(l, "Couldn't download the update signature", "امضای آپدیت دانلود نشد");
  // A non-200 answer is read as a signature not yet published, unlike a fetch that failed
  // outright.
  if (got->first.status != 200)
    return say(l, "The update isn't signed yet — try again in a few minutes",
               "آپدیت هنوز امضا نشده — چند دقیقهی دیگر دوباره امتحان کنید");
  if (!signatureValid(key, got->second, bytes))
    return say(l, "The update's signature is not valid; it was not installed",
               "امضای آپدیت معتبر نیست؛ نصب نشد");
  return "";
}

std::optional<std::string> buildVersion(std::string_view executable) {
  // The searching code holds the prefix too, followed by no version: skip every such place.
  for (size_t at = executable.find(versionMarkPrefix); at != std::string_view::npos;
       at = executable.find(versionMarkPrefix, at + 1)) {
    const size_t from = at + versionMarkPrefix.size();
    const size_t end = executable.find('\n', from);
    // The version must end at a line break within 32 bytes: the prefix followed by `2.5.1` and a
    // line break gives "2.5.1". A candidate failing plainVersion is passed over, and the search
    // resumes one byte later.
    if (end == std::string_view::npos || end - from > 32) continue;
    std::string v(executable.substr(from, end - from));
    if (plainVersion(v)) return v;
  }
  return std::nullopt;
}

bool sameExecutableForm(std::string_view running, std::string_view candidate) {
  if (running.substr(0, 4) ==
      "\x7f"
      "ELF") {
    // Class, byte order and machine (e_machine, bytes 18 and 19) must match.
    return running.size() >= 20 && candidate.size() >= 20 && candidate.substr(0, 6) == running.substr(0, 6) &&
           candidate.substr(18, 2) == running.substr(18, 2);
  }
  // When the running file is not ELF, both must begin with "MZ"; nothing deeper is compared.
  return running.substr(0, 2) == "MZ" && candidate.substr(0, 2) == "MZ";
}

updater::updater(updatePorts p) : p_(std::move(p)) {}

updater::~updater() {
  stop();
}

void updater::start() {
  threads_.run([this] { cleanupOldExe(); });
  if (!p_.key) return;  // nothing could be installed: no periodic look either
  threads_.run([this] {
    // The first check waits firstCheck, later ones wait period; pause returns false on stop, which
    // ends the loop. check(false) asks the user itself, so its result is dropped.
    for (auto wait = p_.firstCheck; pause(wait); wait = p_.period) (void)check(false);
  });
}

void updater::stop() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex so a pause() about to wait still sees it; the notify then wakes any that
    // are already waiting.
    stopped_ = true;
  }
  cv_.notify_all();
  threads_.stop();
}

bool updater::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // The predicate is true only after stop(), so this returns false on stop and true when the time
  // ran out.
  return !cv_.wait_for(lock, d, [this] { return stopped_; });
}

std::string updater::url(const std::string& path) {
  // Origin without trailing slashes, then the path, then `?t=` and the current Unix seconds, so
  // requests made in different seconds have different URLs.
  return trimTrailingSlashes(p_.server()) + path + "?t=" + std::to_string(p_.unixNow());
}

void updater::checkForPage(std::function<void(const std::string&)> done) {
  threads_.run([this, done = std::move(done)] { done(check(true)); });
}

std::string updater::latest() {
  auto got =
      fetchText(p_.get, url("/download/desktop.json"), 15s, maxManifestBytes, [this] { return stopping(); });
  // A cut-off manifest counts as a failure rather than being parsed.
  if (!got || got->first.truncated) return "";
  // The status is not looked at: whatever answered, only a manifest with a text version counts.
  const nlohmann::json manifest = nlohmann::json::parse(got->second, nullptr, false);
  const nlohmann::json* version = memberNoCase(manifest, "version");
  return version && version->is_string() ? version->get<std::string>() : "";
}

std::string updater::check(bool force) {
  if (!p_.key) {
    if (force)
      p_.shell.msgBox(
          say(settingsLang(), "This build cannot update itself: it was built without an update key",
              "این نسخه نمی‌تواند خودش را به‌روز کند: بدون کلید "
              "به‌روزرسانی "
              "ساخته "
              "شده "
              "است"));
    return "error";
  }
  // exchange returns the previous value, so a second check during one under way returns "busy";
  // the guard clears the flag on every later return.
  if (busy_.exchange(true)) return "busy";
  struct clearBusy {
    std::atomic<bool>& b;
    ~clearBusy() { b = false; }
  } guard{busy_};

  const std::string newest = latest();
  if (newest.empty()) return "error";
  if (!verNewer(newest, p_.version)) return "latest";
  // Once the page has asked, the periodic check stops here without a question.
  if (!force && asked_) return "later";
  const std::string l = settingsLang();
  // A folder the user cannot write is kept by the system's package manager, which updates the program.
  if (!p_.exe.empty() && !writeFileAtomic(p_.exe + ".new", "")) {
    if (!managedLogged_.exchange(true))
      startLog("update " + newest + " found; this installation is updated by its package manager");
    if (!force) return "later";
    p_.shell.msgBox(
        say(l, "This installation is updated by the system's package manager",
            "این نسخه از راه مدیر بستههای سیستم به‌روز میشود"));
    return "error";
  }
  std::error_code ec;
  // The probe file is removed before anything else is written there.
  if (!p_.exe.empty()) fs::remove(u8path(p_.exe + ".new"), ec);
  if (!force) {
    const std::string question =
        l == "fa" ? "نسخهی جدید TALVORN (" + newest +
                        ") آماده است.\nالان آپدیت شود؟ (چند ثانیه طول میکشد و برنامه دوباره باز میشود)"
                  : "A new TALVORN version (" + newest +
                        ") is ready.\nUpdate now? (takes a few seconds, then the app reopens)";
    // The question is given the stopping test so that a stop ends it.
    if (!p_.shell.askYesNo(question, [this] { return stopping(); })) return "later";
  }
  if (std::string err = install(); !err.empty()) {
    // A failure caused by stopping is not shown to the user.
    if (!stopping()) p_.shell.msgBox(say(l, "Update failed: ", "آپدیت انجام نشد: ") + err);
    return "error";
  }
  // The new file is already in place; a failed restart is only logged.
  if (auto restarted = p_.program.restartSelf(); !restarted) {
    startLog("update installed, restart failed: " + restarted.error());
    return "error";
  }
  return "ok";
}

std::string updater::install() {
  const std::string l = settingsLang();
  const std::string& exe = p_.exe;
  if (exe.empty()) return "the program's own file cannot be found";
  const auto cancelled = [this] { return stopping(); };

  auto got = fetchText(p_.get, url("/download/TALVORN.exe"), 300s, maxExecutableBytes, cancelled);
  if (!got) return say(l, "Download failed", "دانلود نشد");
  if (got->first.status != 200)
    return say(l, "Download failed (", "دانلود نشد (") + got->first.statusLine + ")";
  const std::string& bytes = got->second;
  const std::string incomplete = say(l, "The downloaded file was incomplete", "فایل دانلودشده ناقص بود");
  // The first 64 bytes of the running file decide the expected kind; the download must be
  // complete, at least 1 MiB, and of that same kind.
  if (got->first.truncated || bytes.size() < minExecutableBytes || !sameExecutableForm(head(exe, 64), bytes))
    return incomplete;

  // Checked in memory, before a byte of it is on disk.
  if (std::string refused = verifySig(p_.get, p_.key, bytes, url("/download/TALVORN.exe.sig"), l, cancelled);
      !refused.empty()) {
    startLog("update refused: " + refused);
    return refused;
  }
  // The signature covers bytes, not their age: an older signed build offered again is refused by the
  // version it carries.
  if (auto v = buildVersion(bytes); v && !verNewer(*v, p_.version)) {
    std::string refused = say(l, "The update is not newer than this version; it was not installed",
                              "آپدیت از این نسخه جدیدتر نیست؛ نصب نشد");
    startLog("update refused: " + refused + " (" + *v + ")");
    return refused;
  }

  const std::string fresh = exe + ".new", old = exe + ".old";
  // Written and flushed before the swap: a power loss after it never leaves an empty program.
  if (!writeFileAtomic(fresh, bytes))
    return say(l, "No permission to write to the app folder", "اجازهی نوشتن در پوشهی برنامه نیست");
  std::error_code ec;
  // The running file's permissions, such as an executable bit, are copied onto the new one; a
  // failure here is not acted on.
  fs::permissions(u8path(fresh), fs::status(u8path(exe), ec).permissions(), ec);

  const std::string cannotReplace = say(l, "Couldn't replace the file", "جایگزینی فایل ممکن نشد");
  // A stale `.old` is removed first so the first rename has somewhere to go.
  fs::remove(u8path(old), ec);
  if (!p_.rename(exe, old)) {
    fs::remove(u8path(fresh), ec);
    return cannotReplace;
  }
  // If the second rename fails, the old file is renamed back so the running path still holds a
  // program.
  if (!p_.rename(fresh, exe)) {
    (void)p_.rename(old, exe);
    return cannotReplace;
  }
  return "";
}

void updater::cleanupOldExe() {
  if (p_.exe.empty()) return;
  const fs::path old = u8path(p_.exe + ".old");
  // The previous process may still hold its file for a moment after it started us.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::error_code ec;
    // Done when the file is absent or once it was removed.
    if (!fs::exists(fs::symlink_status(old, ec)) || fs::remove(old, ec)) return;
    if (!pause(p_.cleanupGap)) return;
  }
}

}  // namespace talvorn
