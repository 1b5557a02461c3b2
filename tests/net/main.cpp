// Every run of the network tests gets a world of its own (a private loopback, mounts and processes, no
// proxy variables of the host) and its own program folder for the start log and the settings.
#include <gtest/gtest.h>

#include <iostream>

#include "base/os.h"
#include "harness.h"
#include "world.h"

int main(int argc, char** argv) {
  using namespace talvorn;
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (at build time) needs no isolation, and no root.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  // Without a network of their own the tests would reach the host's resolver and proxies: they fail.
  if (!testworld::enter("network tests")) return 1;
  try {
    nettest::tempDir program("talvorn-net-program");
    setExeDirForTest(program.path().string());
    return RUN_ALL_TESTS();
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
