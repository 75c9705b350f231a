// The hardware-identifier match that findBoard and the Linux node listing share.
#include "discovery/identifier_match.h"

#include <gtest/gtest.h>

#include <string>

namespace mirdane {
namespace {

struct MatchCase {
  const char16_t* id;
  std::size_t units;  // read at most; 0 means the whole text and its NUL
  std::int32_t series;
  std::int32_t board;
  bool names;
};

TEST(IdentifierMatch, NamesOneBoard) {
  const MatchCase cases[] = {
      {u"HID\\VID_6B4D&PID_1A21&REV_0100", 0, 0, 1, true},   // upper case, as Windows gives it
      {u"hid\\vid_6b4d&pid_1a21&rev_0100", 0, 0, 1, true},   // lower case, as findBoard passes it
      {u"Vid_6B4D&Pid_1A21", 0, 0, 1, true},                 // the fragment alone
      {u"HID\\VID_6B4D&PID_1A22&REV_0100", 0, 0, 1, false},  // the nine-output board 1
      {u"HID\\VID_6B4D&PID_1A22&REV_0100", 0, 1, 1, true},
      {u"HID\\VID_6B4D&PID_1A39", 0, 1, 5, true},
      {u"HID\\VID_6B4D&PID_1A3", 0, 1, 5, false},    // the fragment cut short by the end
      {u"HID\\VID_6B4D&PID_1A39", 20, 1, 5, false},  // and by the units read
      {u"HID\\VID_6B4D&PID_1A39", 21, 1, 5, true},
      {u"VID_6B4D&PID_1A2", 0, 0, 1, false},
      {u"", 0, 0, 1, false},
  };
  for (const MatchCase& c : cases) {
    const std::u16string id(c.id);
    const std::size_t units = c.units == 0 ? id.size() + 1 : c.units;
    EXPECT_EQ(namesBoardAt(id.c_str(), units, c.series, c.board), c.names)
        << std::string(id.begin(), id.end()) << " at " << c.series << "/" << c.board;
  }
}

TEST(IdentifierMatch, NamesAnyBoardOfEitherSeries) {
  EXPECT_TRUE(namesAnyBoard(u"HID\\VID_6B4D&PID_1A35&REV_0100", 256));
  EXPECT_TRUE(namesAnyBoard(u"hid\\vid_6b4d&pid_1a38", 256));
  EXPECT_FALSE(namesAnyBoard(u"HID\\VID_6B4D&PID_1A40&REV_0100", 256));
  EXPECT_FALSE(namesAnyBoard(u"HID\\VID_046D&PID_C077", 256));
  EXPECT_FALSE(namesAnyBoard(u"", 256));
}

}  // namespace
}  // namespace mirdane
