// Every test process gets a program folder of its own, so the start log, the settings and server.txt
// of tests that run side by side (ctest -j starts one process per test) never meet.
#include "programdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

ownProgramDir::ownProgramDir(const std::string& prefix) : before_(exeDir()) {
  dir_ = fs::temp_directory_path() / (prefix + "-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir_);
  setExeDirForTest(u8str(dir_));
}

ownProgramDir::~ownProgramDir() {
  setExeDirForTest(before_);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::vector<std::string> ownProgramDir::logMessages() const {
  std::ifstream in(dir_ / "TALVORN-data" / "start.log");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line.size() > 20 ? line.substr(20) : line);
  return out;
}

}  // namespace talvorn
