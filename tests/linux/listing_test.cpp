// The Linux listing on faked sysfs trees: which nodes it lists, in which order, and the texts it
// reads for each.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_board.h"
#include "platform/platform.h"

namespace {

using fake_hid::DeviceSpec;
using fake_hid::FakeBoard;
using mirdane::platform::TextRead;
constexpr std::size_t kTextUnits = 256;
namespace platform = mirdane::platform;

struct Listed {
  std::string hardwareId;
  std::string devicePath;
};

std::string narrow(const char16_t* text) {
  std::string out;
  for (; *text != u'\0'; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

// Everything one listing shows, in index order; both texts must be ready.
std::vector<Listed> listAll() {
  std::vector<Listed> listed;
  const platform::BegunListing begun = platform::beginListing();
  EXPECT_FALSE(begun.noMemory);
  for (std::uint32_t index = 0;
       platform::interfaceAt(begun.listing, index) == platform::Item::present; ++index) {
    char16_t id[256];
    char16_t path[256];
    EXPECT_EQ(platform::readHardwareId(begun.listing, index, id, 256), TextRead::ready);
    EXPECT_EQ(platform::readDevicePath(begun.listing, index, path, 256), TextRead::ready);
    listed.push_back({narrow(id), narrow(path)});
  }
  platform::endListing(begun.listing);
  return listed;
}

std::vector<std::string> pathsOf(const std::vector<Listed>& listed) {
  std::vector<std::string> paths;
  for (const auto& item : listed) paths.push_back(item.devicePath);
  return paths;
}

TEST(LinuxListing, NoHidrawNodesIsAnEmptyListing) { EXPECT_TRUE(listAll().empty()); }

// Created in this order, the nodes come back as the file system keeps them (reverse creation on
// tmpfs, hash order on ext4); sorted as text, hidraw10 would come before hidraw9.
TEST(LinuxListing, NodesComeInNumericOrderWhateverTheirCreationOrder) {
  std::vector<std::unique_ptr<FakeBoard>> boards;
  for (const unsigned node : {10u, 9u, 110u, 2u, 19u, 0u}) {
    DeviceSpec spec;
    spec.node = node;
    boards.push_back(std::make_unique<FakeBoard>(spec, 5));
  }
  std::vector<std::string> inNumericOrder;
  for (const std::size_t k : {5u, 3u, 1u, 0u, 4u, 2u})
    inNumericOrder.push_back(boards[k]->sysfsPath());
  EXPECT_EQ(pathsOf(listAll()), inNumericOrder);
}

// A node's path is its directory below /sys/devices, which names the device instance: the same
// node number has another path once the board is plugged in again, or another board takes it.
TEST(LinuxListing, ANodesPathNamesTheDeviceInstance) {
  DeviceSpec spec;
  spec.node = 11;
  FakeBoard board(spec, 5);
  std::vector<std::string> paths = {pathsOf(listAll()).at(0)};
  EXPECT_EQ(paths[0].rfind("/sys/devices/pci0000:00/", 0), 0u) << paths[0];
  board.unplug();
  board.plugIn();
  paths.push_back(pathsOf(listAll()).at(0));
  board.unplug();
  board.plugInAs(0x1A32);
  paths.push_back(pathsOf(listAll()).at(0));
  EXPECT_EQ(paths.back(), board.sysfsPath());
  for (const std::string& path : paths) {
    EXPECT_EQ(path.substr(path.size() - std::strlen("/hidraw/hidraw11")), "/hidraw/hidraw11");
  }
  EXPECT_NE(paths[0], paths[1]);
  EXPECT_NE(paths[1], paths[2]);
  EXPECT_NE(paths[0], paths[2]);
}

struct IdentifierCase {
  const char* what;
  DeviceSpec spec;
  const char* hardwareId;
};

TEST(LinuxListing, HardwareIdentifierFromTheHidDeviceAndTheUsbDeviceAbove) {
  const IdentifierCase cases[] = {
      {"five-output board", {3, 0x6B4D, 0x1A21, 0x0100, true}, "HID\\VID_6B4D&PID_1A21&REV_0100"},
      {"nine-output board", {4, 0x6B4D, 0x1A39, 0x0100, true}, "HID\\VID_6B4D&PID_1A39&REV_0100"},
      {"foreign device, lower-case hex in sysfs",
       {5, 0x046D, 0xC52B, 0x1A2F, true},
       "HID\\VID_046D&PID_C52B&REV_1A2F"},
      {"no USB device above",
       {6, 0x6B4D, 0x1A22, 0x0100, false},
       "HID\\VID_6B4D&PID_1A22&REV_0000"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.what);
    const FakeBoard board(item.spec, 5);
    const std::vector<Listed> listed = listAll();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].hardwareId, item.hardwareId);
    EXPECT_EQ(listed[0].devicePath, board.sysfsPath());
  }
}

// Both texts need room for their NUL: one unit short is unreadable, and nothing is written past
// the units given.
TEST(LinuxListing, TextsThatDoNotFitAreUnreadable) {
  DeviceSpec spec;
  spec.node = 7;
  const FakeBoard board(spec, 5);
  const std::u16string id = u"HID\\VID_6B4D&PID_1A21&REV_0100";
  const std::u16string path(board.sysfsPath().begin(), board.sysfsPath().end());
  const platform::BegunListing begun = platform::beginListing();
  ASSERT_EQ(platform::interfaceAt(begun.listing, 0), platform::Item::present);
  for (const bool fits : {false, true}) {
    char16_t text[kTextUnits + 1];
    std::fill(std::begin(text), std::end(text), u'#');
    const std::size_t idUnits = id.size() + (fits ? 1 : 0);
    EXPECT_EQ(platform::readHardwareId(begun.listing, 0, text, idUnits),
              fits ? TextRead::ready : TextRead::unreadable);
    EXPECT_EQ(text[idUnits], u'#');
    if (fits) {
      EXPECT_EQ(std::u16string(text), id);
    }
    std::fill(std::begin(text), std::end(text), u'#');
    const std::size_t pathUnits = path.size() + (fits ? 1 : 0);
    EXPECT_EQ(platform::readDevicePath(begun.listing, 0, text, pathUnits),
              fits ? TextRead::ready : TextRead::unreadable);
    EXPECT_EQ(text[pathUnits], u'#');
    if (fits) {
      EXPECT_EQ(std::u16string(text), path);
    }
  }
  EXPECT_EQ(platform::interfaceAt(begun.listing, 1), platform::Item::over);
  platform::endListing(begun.listing);
}

// The listing is a snapshot: a node unplugged after it began is still listed, and its texts are
// unreadable, so the scan skips it.
TEST(LinuxListing, ANodeGoneSinceTheListingBeganIsUnreadable) {
  DeviceSpec spec;
  spec.node = 8;
  FakeBoard board(spec, 5);
  const platform::BegunListing begun = platform::beginListing();
  board.unplug();
  ASSERT_EQ(platform::interfaceAt(begun.listing, 0), platform::Item::present);
  char16_t text[256];
  EXPECT_EQ(platform::readHardwareId(begun.listing, 0, text, 256), TextRead::unreadable);
  EXPECT_EQ(platform::readDevicePath(begun.listing, 0, text, 256), TextRead::unreadable);
  platform::endListing(begun.listing);
}

}  // namespace
