#include "webhost/trust.h"

#include <algorithm>
#include <iterator>

#include "base/startlog.h"
#include "build_config.h"
#include "net/url.h"

namespace talvorn {

namespace {
using std::chrono::hours;
using std::chrono::minutes;

constexpr int burstLines = 10;
constexpr std::size_t trackedHosts = 256;  // a page that wanders over many hosts cannot grow the table
}  // namespace

bool blockedCallLog::takeLine(clock::time_point now) {
  if (lines_ < 0) {
    lines_ = burstLines;
    refilled_ = now;
  }
  auto gained = (now - refilled_) / minutes(1);
  if (gained > 0) {
    lines_ = static_cast<int>(std::min<decltype(gained)>(burstLines, lines_ + gained));
    refilled_ += gained * minutes(1);
  }
  if (lines_ == 0) return false;
  --lines_;
  return true;
}

std::optional<std::string> blockedCallLog::note(const std::string& origin, clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = hosts_.find(origin);
  if (it == hosts_.end()) {
    if (hosts_.size() >= trackedHosts)
      std::erase_if(hosts_, [now](const auto& h) { return h.second.next <= now && h.second.unlogged == 0; });
    if (hosts_.size() >= trackedHosts) return std::nullopt;
    it = hosts_.emplace(origin, host{now, minutes(1), 0}).first;
  }
  host& h = it->second;
  if (now < h.next || !takeLine(now)) {
    ++h.unlogged;
    return std::nullopt;
  }
  std::string line = "blocked tn* call from " + origin;
  if (h.unlogged > 0) line += " (" + std::to_string(h.unlogged) + " more since the last line)";
  // A host that keeps calling is named less and less often; one that paused starts over.
  h.interval = h.unlogged > 0 ? std::min<clock::duration>(h.interval * 2, hours(1)) : minutes(1);
  h.next = now + h.interval;
  h.unlogged = 0;
  return line;
}

bool trustedPage(const std::string& address, const std::string& server) {
  if (address == "about:blank") return true;
  if (address.compare(0, 5, "data:") == 0) return true;
  auto page = parseURL(address);
  if (!page) return false;
  const std::string host = toLower(page->host);
  const std::string domain = toLower(build::serviceDomain);
  if (host == domain ||
      (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.'))
    return page->scheme == "https";
  if (auto origin = parseURL(server);
      origin && toLower(origin->hostPort()) == toLower(page->hostPort()) && origin->scheme == page->scheme)
    return true;
  static blockedCallLog blocked;
  if (auto line = blocked.note(page->scheme + "://" + host, blockedCallLog::clock::now())) startLog(*line);
  return false;
}

}  // namespace talvorn
