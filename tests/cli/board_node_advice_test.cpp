// What the program tells a user whose board nodes it may not open (the nodes themselves come from
// the Linux platform's listing, tested under umockdev in tests/linux).
#include "common/board_node_advice.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace mirdane::common {
namespace {

TEST(BoardNodeAdvice, OnlyARefusalForPermissionCounts) {
  // The last value of a node is an errno, 0 for none. EACCES and EPERM both count as refusals; a
  // node that is busy or gone does not, since more rights would not help there. The result keeps
  // the order of the input.
  const std::vector<linux_nodes::BoardNode> nodes = {
      {"/dev/hidraw2", "HID\\VID_6B4D&PID_1A21&REV_0100", EACCES},
      {"/dev/hidraw3", "HID\\VID_6B4D&PID_1A22&REV_0100", 0},
      {"/dev/hidraw4", "HID\\VID_6B4D&PID_1A33&REV_0100", EBUSY},
      {"/dev/hidraw5", "HID\\VID_6B4D&PID_1A34&REV_0100", ENOENT},
      {"/dev/hidraw10", "HID\\VID_6B4D&PID_1A35&REV_0100", EPERM},
  };
  EXPECT_EQ(common::refusedBoardNodes(nodes),
            (std::vector<std::string>{"/dev/hidraw2", "/dev/hidraw10"}));
  EXPECT_EQ(common::refusedBoardNodes({}), std::vector<std::string>{});
}

TEST(BoardNodeAdvice, NamesTheNodesTheRuleAndHowToInstallIt) {
  EXPECT_EQ(common::permissionAdvice({}), "");
  const std::string one = common::permissionAdvice({"/dev/hidraw3"});
  // Searching backwards from position 0 can match at the very start alone, so a result of 0 means
  // that the text begins with this line.
  EXPECT_EQ(one.rfind("/dev/hidraw3 is a relay board that this user may not open.\n", 0), 0u)
      << one;
  // These may stand anywhere in the advice; the closing newlines pin that each command ends its
  // line.
  for (const char* part :
       {"packaging/linux/70-mirdane.rules", "sudo usermod -aG mirdane USER\n",
        "sudo cp packaging/linux/70-mirdane.rules /etc/udev/rules.d/ && sudo udevadm control "
        "--reload && sudo udevadm trigger\n"}) {
    EXPECT_NE(one.find(part), std::string::npos) << part << "\n" << one;
  }
  EXPECT_EQ(common::permissionAdvice({"/dev/hidraw3", "/dev/hidraw12"})
                .rfind("/dev/hidraw3, /dev/hidraw12 are relay boards that", 0),
            0u);
  // The second argument takes the place of "this user" in the sentence.
  EXPECT_EQ(
      common::permissionAdvice({"/dev/hidraw3"}, "mirdaned's user mirdane")
          .rfind("/dev/hidraw3 is a relay board that mirdaned's user mirdane may not open.\n", 0),
      0u);
}

}  // namespace
}  // namespace mirdane::common
