#include <signal.h>

#include "harness.h"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (at build time) needs no world of its own, and no root.
  if (!GTEST_FLAG_GET(list_tests)) talvorn::testworld::enter("e2e");
  return RUN_ALL_TESTS();
}
