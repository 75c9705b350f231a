// The Linux check for board nodes the user may not open, on a made-up sysfs tree.
#include "hidraw_permissions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace mirdane::cli {
namespace {

namespace fs = std::filesystem;

// Builds a small sysfs tree in a temporary directory and checks which hidraw nodes are reported as
// boards the user may not open. addNode writes the uevent files, and refused runs
// refusedBoardNodes on them with a set of closed paths deciding what may be opened, so those cases
// need no device. The advice text is checked on plain lists of paths. The last case tries
// mayOpenForReadAndWrite on real files, in a child process that can give up root.
class HidrawPermissionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) /
            ("mirdane-sysfs-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier process with the same id may have left a tree behind.
    fs::remove_all(root_);
    fs::create_directories(root_ / "dev");
  }
  void TearDown() override { fs::remove_all(root_); }

  // hidrawN with its uevent and its HID device's; `devName` "" leaves DEVNAME out.
  void addNode(int n, const std::string& hidId, const std::string& devName) {
    const fs::path node = root_ / "sys/class/hidraw" / ("hidraw" + std::to_string(n));
    fs::create_directories(node / "device");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // check reads it.
    std::ofstream(node / "uevent") << "MAJOR=243\nMINOR=" << n << "\n"
                                   << (devName.empty() ? "" : "DEVNAME=" + devName + "\n");
    std::ofstream(node / "device/uevent")
        << "DRIVER=hid-generic\nHID_ID=" << hidId << "\nHID_NAME=relay\n";
  }

  std::vector<std::string> refused(const std::set<std::string>& closed) {
    // The callback answers whether a node may be opened, so a path in `closed` must give false.
    return refusedBoardNodes((root_ / "sys").string(), (root_ / "dev").string(),
                             [&](const std::string& node) { return closed.count(node) == 0; });
  }

  std::string dev(const std::string& name) { return (root_ / "dev" / name).string(); }

  fs::path root_;
};

TEST_F(HidrawPermissionsTest, NamesOnlyTheBoardsTheUserMayNotOpenInNumericOrder) {
  // Added before hidraw2, and also first in text order, so the expected order can only come from
  // comparing the numbers.
  addNode(10, "0003:00006B4D:00001A21", "hidraw10");
  addNode(2, "0003:00006b4d:00001A22", "hidraw2");
  addNode(3, "0003:0000046D:0000C077", "hidraw3");  // another maker's device
  addNode(4, "0003:00006B4D:00001A25", "hidraw4");  // a board the user may open
  // Closed too, but its vendor differs from the boards' in the last digit, so the id alone must
  // keep it out.
  addNode(11, "0003:00006B4E:00001A21", "hidraw11");
  const std::set<std::string> closed = {dev("hidraw10"), dev("hidraw2"), dev("hidraw3"),
                                        dev("hidraw11")};
  EXPECT_EQ(refused(closed), (std::vector<std::string>{dev("hidraw2"), dev("hidraw10")}));
}

TEST_F(HidrawPermissionsTest, TakesTheNodeFromDevnameOrElseTheClassName) {
  addNode(5, "0003:00006B4D:00001A21", "usb/hidraw-relay");
  addNode(6, "0003:00006B4D:00001A21", "");
  EXPECT_EQ(refused({dev("usb/hidraw-relay"), dev("hidraw6")}),
            (std::vector<std::string>{dev("usb/hidraw-relay"), dev("hidraw6")}));
}

TEST_F(HidrawPermissionsTest, IgnoresWhatIsNotABoardNode) {
  addNode(1, "0003:6B4D", "hidraw1");  // no product: not bus:vendor:product
  addNode(7, "garbage", "hidraw7");
  // The X follows eight valid hex digits, so a parser that stopped at the first bad character
  // would take this for a board.
  addNode(8, "0003:00006B4DX:00001A21", "hidraw8");
  fs::create_directories(root_ / "sys/class/hidraw/hidrawX");
  fs::create_directories(root_ / "sys/class/hidraw/hidraw");
  // All five are closed, so an empty result means they were not taken for boards, not that they
  // could be opened.
  EXPECT_EQ(
      refused({dev("hidraw1"), dev("hidraw7"), dev("hidraw8"), dev("hidrawX"), dev("hidraw")}),
      std::vector<std::string>{});
  // No sysfs at all (not Linux, a container): nothing to say.
  EXPECT_EQ(refusedBoardNodes((root_ / "none").string(), dev(""),
                              [](const std::string&) { return false; }),
            std::vector<std::string>{});
}

TEST_F(HidrawPermissionsTest, TheAdviceNamesTheNodesTheRuleAndHowToInstallIt) {
  EXPECT_EQ(permissionAdvice({}), "");
  const std::string one = permissionAdvice({"/dev/hidraw3"});
  // rfind from position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(one.rfind("mirdane: /dev/hidraw3 is a relay board that this user may not open.\n", 0),
            0u)
      << one;
  for (const char* part :
       {"packaging/linux/70-mirdane.rules",
        "sudo cp packaging/linux/70-mirdane.rules /etc/udev/rules.d/ && sudo udevadm control "
        "--reload && sudo udevadm trigger\n"}) {
    EXPECT_NE(one.find(part), std::string::npos) << part << "\n" << one;
  }
  EXPECT_EQ(permissionAdvice({"/dev/hidraw3", "/dev/hidraw12"})
                .rfind("mirdane: /dev/hidraw3, /dev/hidraw12 are relay boards that", 0),
            0u);
}

// The real check, on files: run as a user without rights to them (root may open anything, so a
// child drops to nobody first when the test runs as root).
TEST_F(HidrawPermissionsTest, TheRealCheckRefusesOnlyForPermission) {
  const std::string open = dev("open");
  const std::string shut = dev("shut");
  std::ofstream(open) << "";
  std::ofstream(shut) << "";
  // Set by chmod, since the umask may take bits away from a newly created file.
  ASSERT_EQ(chmod(open.c_str(), 0666), 0);
  ASSERT_EQ(chmod(shut.c_str(), 0000), 0);
  // Without search permission on the directories, a child running as another user would be refused
  // the open file too.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(chmod((root_ / "dev").c_str(), 0755), 0);
  // Rights given up in the child leave the parent able to remove the tree in TearDown.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, since setgid would fail once setuid has given root away. Status 3
    // tells a failed drop from a wrong answer, 1.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::_Exit(3);
    const bool right = mayOpenForReadAndWrite(open) && !mayOpenForReadAndWrite(shut) &&
                       mayOpenForReadAndWrite(dev("missing"));
    // _Exit ends the child without running the rest of the test program or flushing output buffers
    // copied from the parent.
    std::_Exit(right ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace mirdane::cli
