// What the program tells a user whose board nodes it may not open (the nodes themselves come from
// the Linux platform's listing, tested under umockdev in tests/linux).
#include "board_node_advice.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace mirdane::cli {
namespace {

TEST(BoardNodeAdvice, OnlyARefusalForPermissionCounts) {
  const std::vector<linux_nodes::BoardNode> nodes = {
      {"/dev/hidraw2", "HID\\VID_6B4D&PID_1A21&REV_0100", EACCES},
      {"/dev/hidraw3", "HID\\VID_6B4D&PID_1A22&REV_0100", 0},
      {"/dev/hidraw4", "HID\\VID_6B4D&PID_1A33&REV_0100", EBUSY},
      {"/dev/hidraw5", "HID\\VID_6B4D&PID_1A34&REV_0100", ENOENT},
      {"/dev/hidraw10", "HID\\VID_6B4D&PID_1A35&REV_0100", EPERM},
  };
  EXPECT_EQ(cli::refusedBoardNodes(nodes),
            (std::vector<std::string>{"/dev/hidraw2", "/dev/hidraw10"}));
  EXPECT_EQ(cli::refusedBoardNodes({}), std::vector<std::string>{});
}

TEST(BoardNodeAdvice, NamesTheNodesTheRuleAndHowToInstallIt) {
  EXPECT_EQ(cli::permissionAdvice({}), "");
  const std::string one = cli::permissionAdvice({"/dev/hidraw3"});
  EXPECT_EQ(one.rfind("mirdane: /dev/hidraw3 is a relay board that this user may not open.\n", 0),
            0u)
      << one;
  for (const char* part :
       {"packaging/linux/70-mirdane.rules",
        "sudo cp packaging/linux/70-mirdane.rules /etc/udev/rules.d/ && sudo udevadm control "
        "--reload && sudo udevadm trigger\n"}) {
    EXPECT_NE(one.find(part), std::string::npos) << part << "\n" << one;
  }
  EXPECT_EQ(cli::permissionAdvice({"/dev/hidraw3", "/dev/hidraw12"})
                .rfind("mirdane: /dev/hidraw3, /dev/hidraw12 are relay boards that", 0),
            0u);
}

}  // namespace
}  // namespace mirdane::cli
