// libFuzzer target: the page's message as the host handles it, from the message handler through
// the call to the answer that the next turn of the loop settles in the page.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/uithread.h"
#include "webhost/webview.h"

namespace talvorn {
namespace {

class fuzzHost : public webviewBase {
 public:
  void Run() override {}
  void Eval(const std::string&) override {}
  void Init(const std::string&) override {}
  void Navigate(const std::string&) override {}
  void SetHtml(const std::string&) override {}
  void SetSize(int, int, Hint) override {}
  WindowHandle Window() override { return 0; }
  void Show() override {}
  void Hide() override {}
  void Destroy() override {}
  void turn() { drain(); }

 protected:
  void wake() override {}
};

fuzzHost& host() {
  static fuzzHost* h = [] {
    markUIThread();
    auto* h = new fuzzHost;
    if (!h->Bind("tnText", [](const std::string& s, bool b) { return b ? s : std::string(); }).ok())
      std::abort();
    if (!h->Bind("tnTail", [](const std::string& s, std::vector<bool> rest) {
            return std::pair<nlohmann::json, result<>>(nlohmann::json{{s, rest}},
                                                       rest.empty() ? result<>(fail("none")) : result<>());
          }).ok())
      std::abort();
    if (!h->Bind("tnNone", [] {}).ok()) std::abort();
    if (!h->Bind("tnLater", [](std::vector<std::string> parts, reply r) {
            if (parts.empty()) return;  // dropped unanswered
            r.resolve(parts);
          }).ok())
      std::abort();
    return h;
  }();
  return *h;
}

}  // namespace
}  // namespace talvorn

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvorn;
  host().msgcb(std::string(reinterpret_cast<const char*>(data), size));
  host().turn();
  return 0;
}
