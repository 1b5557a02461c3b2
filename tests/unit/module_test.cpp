#include "webhost/module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace talvorn {
namespace {

using ::testing::ElementsAre;

// Writes each call, and its destruction, to a shared journal.
class journalModule final : public Module {
 public:
  journalModule(std::vector<std::string>& journal, std::string name) : j_(journal), name_(std::move(name)) {}
  ~journalModule() override { j_.push_back("~" + name_); }
  void addFunctions(PageFunctions& into) override {
    into.push_back(provide("tn" + name_, [] {}));
  }
  void start() override { j_.push_back("start " + name_); }
  void documentChanged(bool trusted) override { j_.push_back(name_ + (trusted ? " trusted" : " other")); }
  void stop() override { j_.push_back("stop " + name_); }

 private:
  std::vector<std::string>& j_;
  std::string name_;
};

TEST(RunParts, StartsInOrderAndEndsInReverseEachModuleStoppedBeforeItGoes) {
  std::vector<std::string> j;
  {
    RunParts run;
    run.onEnd([&j] { j.push_back("window"); });
    run.add<journalModule>(j, "A");
    run.add<journalModule>(j, "B");
    run.onEnd([&j] { j.push_back("listener"); });
    PageFunctions f = run.functions();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].name, "tnA");
    EXPECT_EQ(f[1].name, "tnB");
    run.start();
    run.documentChanged(true);
    run.end();
    run.documentChanged(false);  // nothing is left to hear it
  }
  EXPECT_THAT(j, ElementsAre("start A", "start B", "A trusted", "B trusted", "listener", "stop B", "~B",
                             "stop A", "~A", "window"));
}

TEST(RunParts, AStepThatThrowsEndsWhatWasAlreadyAdded) {
  std::vector<std::string> j;
  const auto compose = [&j] {
    RunParts run;
    run.onEnd([&j] { j.push_back("window"); });
    run.add<journalModule>(j, "A");
    throw std::runtime_error("a platform part failed");
  };
  EXPECT_THROW(compose(), std::runtime_error);
  EXPECT_THAT(j, ElementsAre("stop A", "~A", "window"));
}

}  // namespace
}  // namespace talvorn
