#include "app/deeplink.h"

#include "base/text.h"

namespace talvorn {

std::string deepLinkScript(const std::string& link) {
  // Line ends and the two separators have no place in a link; the rest is quoted as every script is.
  std::string kept;
  for (std::size_t i = 0; i < link.size();) {
    auto [cp, len] = nextCodePoint(link, i);
    if (cp != '\r' && cp != 0x2028 && cp != 0x2029) kept.append(link, i, len);
    i += len;
  }
  return "window.__tnDeepLink&&window.__tnDeepLink(" + jsQuote(kept) + ")";
}

deepLinks::deepLinks(std::function<void()> showMain, std::function<void(const std::string&)> eval)
    : showMain_(std::move(showMain)), eval_(std::move(eval)) {}

void deepLinks::setPending(const std::string& link) {
  std::lock_guard lock(mu_);
  pending_ = link;
}

void deepLinks::got(const std::string& link) {
  if (!link.empty()) setPending(link);
  showMain_();
  if (!link.empty()) eval_(deepLinkScript(link));
}

std::string deepLinks::take() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, std::string());
}

}  // namespace talvorn
