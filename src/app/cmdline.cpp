/*
 * Splits the program's arguments into a commandLine. The restart flag counts only as the first
 * argument, with the second read as its process id; --tray and --clearcache may appear anywhere,
 * and the first argument with the link scheme becomes the link.
 */
#include "app/cmdline.h"

#include <cctype>
#include <charconv>

#include "base/paths.h"

namespace talvorn {
namespace {

// Only ASCII digits pass, so signs and spaces are rejected; from_chars rejects overflow, and zero
// is refused: "007" gives 7.
std::optional<std::int64_t> decimalPid(const std::string& s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

}  // namespace

bool isLink(const std::string& a) {
  static constexpr std::string_view scheme = "talvorn:";
  // A link must hold at least the scheme and stay under 2048 characters; the scheme is compared
  // case-insensitively, so "TALVORN:x" passes.
  if (a.size() < scheme.size() || a.size() >= 2048) return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != scheme[i]) return false;
  return true;
}

std::string linkArg(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (isLink(a)) return a;
  return "";
}

commandLine parseCommandLine(const std::vector<std::string>& args) {
  commandLine c;
  c.restart = !args.empty() && args[0] == "--restart";
  // hasPidArg is set even when the id is invalid, so a bad id can be told from none.
  if (c.restart && args.size() > 1) {
    c.hasPidArg = true;
    c.restartPid = decimalPid(args[1]);
  }
  for (const auto& a : args) {
    if (a == "--tray") c.tray = true;
    // Each repetition of --clearcache adds one to the count.
    if (a == "--clearcache") ++c.clearCache;
  }
  c.link = linkArg(args);
  c.origin = originArg(args);
  return c;
}

}  // namespace talvorn
