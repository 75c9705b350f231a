// The command-line program's view of board nodes: which are listed, and which this user may not
// open. The tests run as root, so the check runs in a child that has given up root.
#include "platform/linux/board_nodes.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fake_board.h"

namespace {

using fake_hid::DeviceSpec;
using fake_hid::FakeBoard;
using mirdane::linux_nodes::BoardNode;
using mirdane::linux_nodes::listBoardNodes;
using mirdane::linux_nodes::namesBoard;

// Only nodes whose identifier names a board are listed: not another vendor's, nor a product of
// the boards' vendor that is no board.
TEST(LinuxNodeAccess, ListsBoardNodesOnlyAndOpensThem) {
  DeviceSpec board;
  board.node = 31;
  DeviceSpec foreign;
  foreign.node = 32;
  foreign.vendor = 0x046D;
  DeviceSpec noBoard;
  noBoard.node = 34;
  noBoard.product = 0x1A99;
  const FakeBoard boardDevice(board, 5);
  const FakeBoard foreignDevice(foreign, 5);
  const FakeBoard otherProduct(noBoard, 5);
  const auto nodes = listBoardNodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].devicePath, "/dev/hidraw31");
  EXPECT_EQ(nodes[0].hardwareId, "HID\\VID_6B4D&PID_1A21&REV_0100");
  EXPECT_EQ(nodes[0].openError, 0);
}

// A node names a board as the library matches it: vendor and product, in either case.
TEST(LinuxNodeAccess, ANodeNamesTheBoardOfItsVendorAndProduct) {
  const struct {
    const char* hardwareId;
    int series;
    int boardNumber;
    bool names;
  } cases[] = {
      {"HID\\VID_6B4D&PID_1A21&REV_0100", 0, 1, true},
      {"HID\\VID_6B4D&PID_1A37&REV_0000", 1, 3, true},
      {"hid\\vid_6b4d&pid_1a39&rev_0100", 1, 5, true},
      {"HID\\VID_6B4D&PID_1A21&REV_0100", 1, 1, false},  // series 1's board 1 is 1A22
      {"HID\\VID_6B4D&PID_1A22&REV_0100", 0, 1, false},
      {"HID\\VID_046D&PID_1A21&REV_0100", 0, 1, false},  // another vendor
  };
  for (const auto& c : cases) {
    const BoardNode node{"/dev/hidraw1", c.hardwareId, 0};
    EXPECT_EQ(namesBoard(node, c.series, c.boardNumber), c.names)
        << c.hardwareId << " as " << c.series << ":" << c.boardNumber;
  }
}

TEST(LinuxNodeAccess, ANodeThisUserMayNotOpenIsNamedWithItsError) {
  ASSERT_EQ(geteuid(), 0u) << "the test gives up root to be refused";
  DeviceSpec spec;
  spec.node = 33;
  FakeBoard board(spec, 5);
  // The child must still read the testbed's sysfs tree, but not open the node.
  fake_hid::shareTestbedWithOtherUsers();
  board.restrictNodeToRoot();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    const auto nodes = listBoardNodes();
    if (nodes.size() != 1) _exit(11);
    if (nodes[0].devicePath != "/dev/hidraw33") _exit(12);
    _exit(nodes[0].openError == EACCES ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not drop root, 11: node not listed, "
                                       "12: wrong path, 13: the open was not refused";
}

}  // namespace
