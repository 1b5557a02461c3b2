// The Linux edge's tests run in a world of their own: the processes of the machine (a game among them)
// are not theirs to see, and none of theirs outlives them.
#include <gtest/gtest.h>

#include "world.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (at build time) needs no world of its own, and no root.
  if (!GTEST_FLAG_GET(list_tests)) talvorn::testworld::enter("linux tests");
  return RUN_ALL_TESTS();
}
