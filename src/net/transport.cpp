#include "net/transport.h"

#include <mutex>

#include "net/url.h"

namespace talvorn {
namespace {
std::mutex transportMu;
std::shared_ptr<const transportConfig> shared = std::make_shared<transportConfig>();
}  // namespace

std::string dialRule::target(const std::string& hostPort) const {
  std::string h, port;
  if (splitHostPort(hostPort, h, port) && h == host) return joinHostPort(addr, port);
  return hostPort;
}

std::shared_ptr<const transportConfig> currentTransport() {
  std::lock_guard lock(transportMu);
  return shared;
}

void setTransport(transportConfig t) {
  auto next = std::make_shared<const transportConfig>(std::move(t));
  std::lock_guard lock(transportMu);
  shared = std::move(next);
}

}  // namespace talvorn
