#pragma once
// The program's persistent settings (`desktop.json` in the data directory).
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talvorn {

struct winPos {
  std::int32_t L = 0, T = 0, R = 0, B = 0;
  bool Max = false;
  bool operator==(const winPos&) const = default;
};

struct settings {
  bool CloseToTray = true;
  bool NoGPU = false;
  bool LowMode = false;
  bool AutoSafe = false;
  bool TrayHinted = false;
  bool StartMin = false;
  bool GameDetect = true;
  bool AutoIdle = true;
  std::string LastIP;
  std::int64_t CacheMB = 0;
  std::optional<winPos> WinPos;
  std::vector<std::string> CertPins;
  bool RunAsAdmin = false;
  std::string Lang;
  std::string Net;
  bool operator==(const settings&) const = default;
};

// The process-wide settings. Every change and every save holds cfgMu; CertPins is also guarded by
// pinMu, which may be taken inside cfgMu and never the other way round.
extern settings cfg;
extern std::mutex cfgMu;
extern std::mutex pinMu;
extern std::string cfgPath;

// A learned key pin as stored: base64 of a SHA-256 (44 characters, the last one '='). Pins and the
// learned address reach the browser's argument text, so nothing else is taken for them.
bool isPinText(std::string_view s);
// An IPv4 address in dotted-decimal form, four numbers 0-255 without leading zeros.
bool isIPv4Text(std::string_view s);

// The file's bytes for a settings record: fixed key order, two-space indent, no final line break.
std::string encodeCfg(const settings& s);
// Reads a JSON text over `s`: keys in any letter case, unknown keys ignored, a value of the wrong
// type keeps the field. Returns false (and changes nothing) when the text is not valid JSON.
bool decodeCfg(const std::string& text, settings& s);

// Sets cfgPath from the data directory and reads the file over the defaults.
void loadCfg();
// The language setting ("fa" or anything else for English), read under cfgMu.
std::string settingsLang();
// Writes cfg to cfgPath; the settings stay in force for the run when that fails. Takes cfgMu itself.
result<> saveCfg();

}  // namespace talvorn
