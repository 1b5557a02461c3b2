#include <signal.h>

#include "harness.h"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  talvorn::e2e::isolateProcess();
  return RUN_ALL_TESTS();
}
