// libFuzzer target: the page's call record, from decoding to the classified, encoded outcome.
#include <cstdint>
#include <string>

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

 protected:
  void wake() override {}
};

fuzzHost& host() {
  static fuzzHost* h = [] {
    auto* h = new fuzzHost;
    h->Bind("tnText", [](const std::string& s, bool b) { return b ? s : std::string(); });
    h->Bind("tnTail", [](const std::string& s, std::vector<bool> rest) {
      return std::pair<nlohmann::json, errorValue>(nlohmann::json{{s, rest}},
                                                   rest.empty() ? errorValue("none") : errorValue());
    });
    h->Bind("tnNone", [] {});
    return h;
  }();
  return *h;
}

}  // namespace
}  // namespace talvorn

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvorn;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto decoded = decodeRpc(text);
  if (auto* m = std::get_if<rpcMessage>(&decoded)) {
    callOutcome out = host().callbinding(m->method, m->params);
    if (out.err) {
      (void)jsonString(out.err.text());
    } else {
      try {
        (void)out.value.dump();
      } catch (const nlohmann::json::exception&) {
      }
    }
  }
  return 0;
}
