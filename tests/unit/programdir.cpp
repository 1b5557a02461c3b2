// Every test process gets a program folder of its own, so the start log, the settings and server.txt
// of tests that run side by side (ctest -j starts one process per test) never meet.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "base/fspath.h"
#include "base/os.h"

namespace talvorn {
namespace {
namespace fs = std::filesystem;

class privateProgramDir : public ::testing::Environment {
 public:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() /
           ("talvorn-tests-" + std::to_string(processId()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_);
    setExeDirForTest(u8str(dir_));
  }
  void TearDown() override {
    setExeDirForTest("");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path dir_;
};

// Registered before main runs, so no test sees the shared program folder of the build.
[[maybe_unused]] ::testing::Environment* const env =
    ::testing::AddGlobalTestEnvironment(new privateProgramDir);

}  // namespace
}  // namespace talvorn
