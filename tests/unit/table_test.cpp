#include "webhost/table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "webhost/webview.h"

namespace talvorn {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records the order of bindings.
class bindingRecorder final : public webviewBase {
 public:
  std::vector<std::string> bound;
  void Run() override {}
  void Eval(const std::string&) override {}
  void Init(const std::string& js) override {
    // The binding script names the function as a JSON string literal.
    auto at = js.find("var name = \"");
    if (at != std::string::npos) bound.push_back(js.substr(at + 12, js.find('"', at + 12) - at - 12));
  }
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

PageFunctions provided(std::initializer_list<const char*> names) {
  PageFunctions f;
  for (const char* n : names) f.push_back(provide(n, [] {}));
  return f;
}

TEST(FunctionTable, BindsInTableOrderWhoeverProvidedFirst) {
  bindingRecorder w;
  ASSERT_TRUE(bindTable(w, provided({"tnSetNet", "tnOpenURL", "tnSetHotkeys", "tnLastCrash"})).ok());
  EXPECT_THAT(w.bound, ElementsAre("tnSetHotkeys", "tnLastCrash", "tnOpenURL", "tnSetNet"));
}

TEST(FunctionTable, RefusesWhatIsNotInTheTableAndBindsNothing) {
  struct row {
    PageFunctions f;
    std::string error;
  };
  const row rows[] = {
      {provided({"tnOpenURL", "tnEvil"}), "not in the table: tnEvil"},
      {provided({"tnOpenURL", "tnOpenURL"}), "provided twice: tnOpenURL"},
  };
  for (const auto& r : rows) {
    bindingRecorder w;
    auto bound = bindTable(w, r.f);
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(bound.error(), r.error);
    EXPECT_THAT(w.bound, IsEmpty());
  }
}

}  // namespace
}  // namespace talvorn
