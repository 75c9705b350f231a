// main() for the umockdev test programs: the testbed exists before any test starts a thread.
#include <gtest/gtest.h>

#include "fake_board.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests (as the build does to register them) needs no testbed.
  if (!GTEST_FLAG_GET(list_tests) && !fake_hid::startTestbed()) return 1;
  return RUN_ALL_TESTS();
}
