#include "app/deeplink.h"

#include "app/cmdline.h"
#include "base/startlog.h"
#include "base/text.h"
#include "webhost/webview.h"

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

deepLinks::deepLinks(std::function<void(const std::string&)> showMain,
                     std::function<void(const std::string&)> eval)
    : showMain_(std::move(showMain)), eval_(std::move(eval)) {}

void deepLinks::setPending(const std::string& link) {
  std::lock_guard lock(mu_);
  pending_ = link;
}

void deepLinks::got(const std::string& text, const std::string& startupId) {
  // Only a link of the scheme goes on to the page; anything else just asks for the window.
  const std::string link = isLink(text) ? text : std::string();
  if (!link.empty()) setPending(link);
  showMain_(startupId);
  if (!link.empty()) eval_(deepLinkScript(link));
}

std::string deepLinks::take() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, std::string());
}

LinksModule::LinksModule(const RunContext& run, Deps deps)
    : instance_(deps.instance),
      registerLinks_(std::move(deps.registerLinks)),
      links_([host = &run.host, show = std::move(deps.showMain)](
                 const std::string& startupId) { host->Dispatch([show, startupId] { show(startupId); }); },
             run.emit) {
  links_.setPending(deps.pending);
  // A link reaches the page through the dispatch queue, so links arrive in the order they came.
  instance_.serve(
      [this](const std::string& link, const std::string& startupId) { links_.got(link, startupId); });
}

void LinksModule::addFunctions(PageFunctions& f) {
  f.push_back(provide("tnTakeLink", [this] { return links_.take(); }));
}

void LinksModule::start() {
  if (registerLinks_)
    (void)registration_.post([this] {
      if (auto registered = registerLinks_(); !registered) startLog("links: " + registered.error());
    });
}

void LinksModule::stop() {
  instance_.stopServing();
  registration_.stop();
}

}  // namespace talvorn
