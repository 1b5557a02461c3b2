// Every run of the network tests gets its own loopback, an environment without the host's proxies,
// and its own program folder for the start log and the settings.
#include <gtest/gtest.h>

#include <iostream>

#include "base/os.h"
#include "harness.h"

int main(int argc, char** argv) {
  using namespace talvorn;
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (at build time) needs no isolation, and no root.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  try {
    nettest::isolateNetwork();
    nettest::isolateMounts();
    nettest::clearHostEnvironment();
    nettest::tempDir program("talvorn-net-program");
    setExeDirForTest(program.path().string());
    return RUN_ALL_TESTS();
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
