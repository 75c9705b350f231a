// The Python package's Board through the real libmirdane.so on faked boards: pytest runs
// tests/python/fake_boards/ as a child of this process, which holds the testbed and the boards'
// simulators. The package is imported from the source tree (python.package tests its install).
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "child_program.h"
#include "fake_board.h"

namespace {

using fake_hid::DeviceSpec;
using fake_hid::FakeBoard;
using States = std::array<std::uint8_t, 9>;

DeviceSpec device(unsigned node, std::uint16_t product, std::uint16_t vendor = 0x6B4D) {
  DeviceSpec spec;
  spec.node = node;
  spec.product = product;
  spec.vendor = vendor;
  return spec;
}

TEST(PythonOnFakeBoards, BoardDrivesTheRealLibrary) {
  const FakeBoard five(device(60, 0x1A21), 5);
  const FakeBoard nine(device(61, 0x1A37), 9);
  const FakeBoard foreign(device(62, 0x1A22, 0x046D), 9);

  fake_hid::ChildOptions options;
  options.environment = {
      "MIRDANE_LIBRARY=" MIRDANE_LIBRARY_PATH,
      "MIRDANE_FAKE_BOARDS=0:1=10110 1:3=000100001",  // the boards, and what the tests leave
      "PYTHONPATH=" MIRDANE_PYTHON_PACKAGE,           // the package from the source tree
      "PYTHONDONTWRITEBYTECODE=1",                    // with nothing written into it
  };
  const fake_hid::ChildResult r = fake_hid::runChild(
      {MIRDANE_PYTHON, "-m", "pytest", "-p", "no:cacheprovider", "-q", MIRDANE_PYTHON_TESTS},
      options);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" passed"), std::string::npos) << r.out;

  // The boards themselves hold what Python left on them.
  EXPECT_EQ(five.states(), (States{1, 0, 1, 1, 0}));
  EXPECT_EQ(nine.states(), (States{0, 0, 0, 1, 0, 0, 0, 0, 1}));
  EXPECT_TRUE(foreign.requests().empty());
  for (const FakeBoard* each : {&five, &nine, &foreign}) {
    EXPECT_FALSE(each->hasClient()) << each->devicePath();
  }
}

}  // namespace
