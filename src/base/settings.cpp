#include "base/settings.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/fspath.h"
#include "base/os.h"
#include "base/paths.h"

namespace talvorn {

settings cfg;
std::mutex cfgMu;
std::mutex pinMu;
std::string cfgPath;

namespace {

// Far more than the record can take; a larger file is not one this program wrote.
constexpr std::size_t settingsFileLimit = 1 << 20;

using ordered = nlohmann::ordered_json;
using json = nlohmann::json;

// Case-insensitive lookup; the last matching key wins, as a decoder that overwrites would do.
const json* member(const json& obj, std::string_view key) {
  const json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      found = &it.value();
  }
  return found;
}

void read(const json& o, std::string_view key, bool& field) {
  if (const json* v = member(o, key); v && v->is_boolean()) field = v->get<bool>();
}
void read(const json& o, std::string_view key, std::string& field) {
  if (const json* v = member(o, key); v && v->is_string()) field = v->get<std::string>();
}
// An integer that does not fit the field keeps it.
template <typename Int>
void intValue(const json& v, Int& out) {
  if (!v.is_number_integer()) return;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) out = static_cast<Int>(u);
    return;
  }
  auto i = v.get<std::int64_t>();
  if (i >= std::numeric_limits<Int>::min() && i <= std::numeric_limits<Int>::max()) out = static_cast<Int>(i);
}
void read(const json& o, std::string_view key, std::int64_t& field) {
  if (const json* v = member(o, key)) intValue(*v, field);
}

// A record of the wrong shape keeps the field; a null clears it, as an absent placement is written.
void read(const json& o, std::string_view key, std::optional<winPos>& field) {
  const json* v = member(o, key);
  if (!v) return;
  if (v->is_null()) {
    field.reset();
    return;
  }
  if (!v->is_object()) return;
  winPos p = field.value_or(winPos{});
  for (auto [name, ref] : {std::pair{"L", &p.L}, {"T", &p.T}, {"R", &p.R}, {"B", &p.B}})
    if (const json* n = member(*v, name)) intValue(*n, *ref);
  read(*v, "Max", p.Max);
  field = p;
}
void read(const json& o, std::string_view key, std::vector<std::string>& field) {
  const json* v = member(o, key);
  if (!v) return;
  if (v->is_null()) {
    field.clear();
    return;
  }
  if (!v->is_array()) return;
  std::vector<std::string> list;
  for (const json& e : *v) {
    if (!e.is_string()) return;
    list.push_back(e.get<std::string>());
  }
  field = std::move(list);
}

}  // namespace

std::string encodeCfg(const settings& s) {
  ordered o;
  o["closeToTray"] = s.CloseToTray;
  o["noGpu"] = s.NoGPU;
  if (s.LowMode) o["lowMode"] = true;
  o["autoSafe"] = s.AutoSafe;
  o["trayHinted"] = s.TrayHinted;
  o["startMin"] = s.StartMin;
  o["gameDetect"] = s.GameDetect;
  o["autoIdle"] = s.AutoIdle;
  o["lastIp"] = s.LastIP;
  if (s.CacheMB != 0) o["cacheMb"] = s.CacheMB;
  if (s.WinPos) {
    const winPos& p = *s.WinPos;
    o["winPos"] = ordered{{"L", p.L}, {"T", p.T}, {"R", p.R}, {"B", p.B}, {"Max", p.Max}};
  }
  if (!s.CertPins.empty()) o["certPins"] = s.CertPins;
  if (s.RunAsAdmin) o["runAsAdmin"] = true;
  o["lang"] = s.Lang;
  if (!s.Net.empty()) o["net"] = s.Net;
  return o.dump(2);
}

bool isPinText(std::string_view s) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (s.size() != 44 || s[43] != '=') return false;
  for (std::size_t i = 0; i < 43; ++i)
    if (alphabet.find(s[i]) == std::string_view::npos) return false;
  // 32 bytes fill only the first four bits of the last character's six.
  return alphabet.find(s[42]) % 4 == 0;
}

bool isIPv4Text(std::string_view s) {
  int parts = 0;
  for (std::size_t i = 0; i <= s.size(); ++parts) {
    std::size_t end = std::min(s.find('.', i), s.size());
    std::string_view n = s.substr(i, end - i);
    if (n.empty() || n.size() > 3 || (n.size() > 1 && n[0] == '0') ||
        !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(n)) > 255)
      return false;
    i = end + 1;
  }
  return parts == 4;
}

bool decodeCfg(const std::string& text, settings& s) {
  json o = json::parse(text, nullptr, false);
  if (o.is_discarded()) return false;
  if (!o.is_object()) return true;  // valid JSON of another shape: nothing to take from it
  read(o, "closeToTray", s.CloseToTray);
  read(o, "noGpu", s.NoGPU);
  read(o, "lowMode", s.LowMode);
  read(o, "autoSafe", s.AutoSafe);
  read(o, "trayHinted", s.TrayHinted);
  read(o, "startMin", s.StartMin);
  read(o, "gameDetect", s.GameDetect);
  read(o, "autoIdle", s.AutoIdle);
  std::string ip = s.LastIP;
  read(o, "lastIp", ip);
  if (ip.empty() || isIPv4Text(ip)) s.LastIP = ip;
  read(o, "cacheMb", s.CacheMB);
  read(o, "winPos", s.WinPos);
  read(o, "certPins", s.CertPins);
  std::erase_if(s.CertPins, [](const std::string& p) { return !isPinText(p); });
  read(o, "runAsAdmin", s.RunAsAdmin);
  read(o, "lang", s.Lang);
  read(o, "net", s.Net);
  return true;
}

void loadCfg() {
  std::string path = u8str(u8path(dataDir()) / "desktop.json");
  auto text = readFileLimited(path, settingsFileLimit);
  std::lock_guard lock(cfgMu);
  cfgPath = path;
  if (!text) return;
  // The record holds CertPins too, which the pin lock guards, taken inside the settings lock.
  std::lock_guard pins(pinMu);
  decodeCfg(*text, cfg);
}

std::string settingsLang() {
  std::lock_guard lock(cfgMu);
  return cfg.Lang;
}

result<> saveCfg() {
  // The write stays under the settings lock so that two saves never interleave on disk.
  std::lock_guard lock(cfgMu);
  settings copy;
  {
    std::lock_guard pins(pinMu);
    copy = cfg;
  }
  if (cfgPath.empty()) return fail("the settings were never loaded");
  return writeFileAtomic(cfgPath, encodeCfg(copy));
}

}  // namespace talvorn
