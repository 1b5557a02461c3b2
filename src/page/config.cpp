/*
 * Serves the settings screen's two bridge calls. getConfig reports the stored settings, plus facts
 * from the ports, as one JSON object. setConfig first decodes and type-checks the whole object,
 * then changes cfg under cfgMu, then runs the ports' side effects and saves, and last handles a
 * new server origin. The bindings capture the ports by reference, so the ports must outlive them.
 */
#include "page/config.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/fspath.h"
#include "base/jsontext.h"
#include "base/loglimit.h"
#include "base/os.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/text.h"
#include "net/origin.h"

namespace talvorn {

using json = nlohmann::json;

std::string getConfig(configPorts& p) {
  json o;  // a sorted map: the keys come out in byte order
  {
    // Only cfg's fields are read under cfgMu; the ports' calls below run outside it.
    std::lock_guard lock(cfgMu);
    o["closeToTray"] = cfg.CloseToTray;
    o["startMin"] = cfg.StartMin;
    o["gameDetect"] = cfg.GameDetect;
    o["autoIdle"] = cfg.AutoIdle;
    // What the browser really uses: below 50 the default.
    o["cacheMb"] = cfg.CacheMB < 50 ? 250 : cfg.CacheMB;
    o["runAsAdmin"] = cfg.RunAsAdmin;
  }
  o["version"] = p.version;
  o["autostart"] = p.autostart.on();
  o["server"] = p.currentServer.get();
  o["game"] = p.currentGame ? p.currentGame() : "";
  o["dataDir"] = dataDir();
  o["elevated"] = p.elevated && p.elevated();
  return jsonText(o);
}

namespace {

// The page's changes after the type check: every field set is a key that was given.
struct changes {
  std::optional<bool> autostart, closeToTray, startMin, gameDetect, autoIdle, runAsAdmin;
  std::optional<std::string> server, lang;
  std::optional<std::int64_t> cacheMb;
};

// Reads the known keys in any letter case (null counts as missing); nothing when one has a wrong type.
std::optional<changes> decode(const std::string& text) {
  // Parsing without exceptions: text that is not JSON, or JSON that is not an object, yields
  // nothing.
  json o = json::parse(text, nullptr, false);
  if (o.is_discarded() || !o.is_object()) return std::nullopt;
  changes c;
  bool typed = true;
  auto flag = [&](const json& v, std::optional<bool>& to) {
    if (v.is_boolean())
      to = v.get<bool>();
    else
      typed = false;
  };
  auto text_ = [&](const json& v, std::optional<std::string>& to) {
    if (v.is_string())
      to = v.get<std::string>();
    else
      typed = false;
  };
  // Keys are matched after lower-casing, and unknown keys are ignored. Items come in the map's
  // byte order, so of "CloseToTray" and "closetotray" the later, lower-case one wins.
  for (auto& [key, v] : o.items()) {
    if (v.is_null()) continue;
    const std::string k = toLower(key);
    if (k == "autostart") flag(v, c.autostart);
    if (k == "closetotray") flag(v, c.closeToTray);
    if (k == "startmin") flag(v, c.startMin);
    if (k == "gamedetect") flag(v, c.gameDetect);
    if (k == "autoidle") flag(v, c.autoIdle);
    if (k == "runasadmin") flag(v, c.runAsAdmin);
    if (k == "server") text_(v, c.server);
    if (k == "lang") text_(v, c.lang);
    if (k == "cachemb") {
      // Any integer is taken here, a huge one clamped, and setConfig checks the range. A float is
      // taken only when it is whole and below 1e9 in size, so 300.5 rejects the whole object.
      if (v.is_number_unsigned())
        c.cacheMb = static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), INT64_MAX));
      else if (v.is_number_integer())
        c.cacheMb = v.get<std::int64_t>();
      else if (v.is_number_float() && std::trunc(v.get<double>()) == v.get<double>() &&
               std::abs(v.get<double>()) < 1e9)
        c.cacheMb = static_cast<std::int64_t>(v.get<double>());  // 300.0 is a whole number
      else
        typed = false;
    }
  }
  if (!typed) return std::nullopt;
  return c;
}

}  // namespace

void setConfig(configPorts& p, const std::string& text) {
  auto c = decode(text);
  if (!c) return;
  bool tip = false, wake = false;
  {
    std::lock_guard lock(cfgMu);
    if (c->runAsAdmin) cfg.RunAsAdmin = *c->runAsAdmin;
    // A cache size outside 50 to 10000 is dropped and the old value kept: 40 is ignored, 300 is
    // stored.
    if (c->cacheMb && *c->cacheMb >= 50 && *c->cacheMb <= 10000) cfg.CacheMB = *c->cacheMb;
    // Only "en" or "fa" that differs from the current language is stored and refreshes the tray
    // tip.
    if (c->lang && (*c->lang == "en" || *c->lang == "fa") && *c->lang != cfg.Lang) {
      cfg.Lang = *c->lang;
      tip = true;
    }
    if (c->closeToTray) cfg.CloseToTray = *c->closeToTray;
    if (c->startMin) cfg.StartMin = *c->startMin;
    if (c->gameDetect) cfg.GameDetect = *c->gameDetect;
    if (c->autoIdle) cfg.AutoIdle = *c->autoIdle;
    // The presence loop is woken whenever either key was given, even with the value it already
    // had.
    wake = c->gameDetect || c->autoIdle;
  }
  // These side effects run after cfgMu is released; saveCfg runs for every decoded object, even
  // one with no known key.
  if (tip && p.refreshTip) p.refreshTip();
  if (c->autostart)
    if (auto set = p.autostart.set(*c->autostart); !set)
      logLimited(p.log, "autostart", "autostart: " + set.error());
  if (wake && p.wakePresence) p.wakePresence();
  if (auto saved = saveCfg(); !saved)
    logLimited(p.log, "settings not saved", "settings not saved: " + saved.error());

  if (!c->server) return;
  const std::string server = trimTrailingSlashes(trimSpace(*c->server));
  // The new origin becomes the bridge's trusted page and the next starts' default: only a real origin.
  if (!looksLikeOrigin(server) || server == p.currentServer.get()) return;
  if (auto fault = originFault(server)) {
    logLimited(p.log, "server from the page", "server from the page ignored: " + *fault);
    return;
  }
  // A failed write of server.txt is only logged: the origin still takes effect for this run. It is
  // set before loadServer, which loads what currentServer holds.
  if (auto written = writeFileAtomic(u8str(u8path(exeDir()) / "server.txt"), server + "\n"); !written)
    logLimited(p.log, "server from the page", "server.txt not written: " + written.error());
  p.currentServer.set(server);
  p.loadServer();
}

PageFunctions configFunctions(configPorts& p) {
  PageFunctions f;
  f.push_back(provide("tnGetConfig", [&p] { return getConfig(p); }));
  f.push_back(provide("tnSetConfig", [&p](const std::string& text) { setConfig(p, text); }));
  return f;
}

}  // namespace talvorn
