/*
 * Pins down the exact text given for output states, raw bytes and request kinds, comparing whole
 * strings so that a changed separator, digit case or numbering fails.
 */
#include "report_text.h"

#include <gtest/gtest.h>

namespace mirdane::cli {
namespace {

TEST(StatesText, NamesEachOutputFromOne) {
  EXPECT_EQ(statesText({0, 1, 1, 0, 0}), "1=off 2=on 3=on 4=off 5=off");
  EXPECT_EQ(statesText({1, 0, 0, 0, 0, 0, 0, 0, 1}),
            "1=on 2=off 3=off 4=off 5=off 6=off 7=off 8=off 9=on");
  // Bytes other than 0 and 1 are the board's own; they are shown, not interpreted.
  EXPECT_EQ(statesText({0x7f, 0xff, 0x02}), "1=0x7f 2=0xff 3=0x02");
  EXPECT_EQ(statesText({}), "");
}

TEST(HexBytes, TwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(hexBytes({0x00, 0x33, 0x02, 0x01, 0xff, 0xab, 0x0c}), "00 33 02 01 ff ab 0c");
  EXPECT_EQ(hexBytes({}), "");
  EXPECT_EQ(hexBytes(std::vector<std::uint8_t>(65, 0xff)).size(), 65u * 3 - 1);
}

// The command is in byte 1; for 0x31, byte 2 separates a probe (0xff) from a state read (5 or 9).
// A request of only two bytes gets the unknown name although 0x33 is a known command.
TEST(RequestName, FollowsTheCommandByte) {
  const struct {
    std::vector<std::uint8_t> request;
    const char* name;
  } cases[] = {
      {{0x00, 0x31, 0xff, 0xff}, "probe"},      {{0x00, 0x31, 0x05, 0xff}, "read state"},
      {{0x00, 0x31, 0x09, 0xff}, "read state"}, {{0x00, 0x32, 0x05, 0x01}, "write all"},
      {{0x00, 0x33, 0x02, 0x01}, "write one"},  {{0x00, 0x34, 0x00, 0x00}, "unknown command"},
      {{0x00, 0x33}, "unknown command"},
  };
  for (const auto& c : cases) EXPECT_EQ(requestName(c.request), c.name) << hexBytes(c.request);
}

}  // namespace
}  // namespace mirdane::cli
