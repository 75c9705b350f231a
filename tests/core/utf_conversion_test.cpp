// UTF-16 <-> UTF-8 conversion shared by the simulator, the command-line program and the Linux
// platform.
#include "text/utf_conversion.h"

#include <gtest/gtest.h>

namespace mirdane::text {
namespace {

// Each row is checked in both directions, so its two strings must be exact images of each other.
// The rows sit where the encoded length changes: U+07FF is the last two-byte value (DF BF), U+0800
// the first three-byte one (E0 A0 80).
TEST(UtfConversion, WellFormedTextRoundTrips) {
  struct Case {
    const char* name;
    std::u16string utf16;
    std::string utf8;
  };
  // The NUL row passes a length of 3, since a string built from the bare literal would end after
  // the a.
  const Case cases[] = {
      {"empty", u"", ""},
      {"ASCII path", u"\\\\?\\hid#vid_6b4d&pid_1a21", "\\\\?\\hid#vid_6b4d&pid_1a21"},
      {"NUL inside", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
      {"two bytes, both ends", u"\u0080\u00E9\u07FF", "\xC2\x80\xC3\xA9\xDF\xBF"},
      {"three bytes, both ends", u"\u0800\u20AC\uFFFD\uFFFF",
       "\xE0\xA0\x80\xE2\x82\xAC\xEF\xBF\xBD\xEF\xBF\xBF"},
      {"surrogate pairs, both ends", u"\U00010000\U0010FFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"mixed", u"/dev/hidraw\u00E9\U0001F600", "/dev/hidraw\xC3\xA9\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toUtf8(c.utf16), c.utf8);
    EXPECT_EQ(toUtf16(c.utf8), c.utf16);
  }
}

// One direction only: toUtf16 turns ED A0 80 into three replacements, so such text does not
// round-trip.
TEST(UtfConversion, LoneSurrogatesAreKeptAsTheirOwnValue) {
  EXPECT_EQ(toUtf8(u"\xD800"), "\xED\xA0\x80");
  EXPECT_EQ(toUtf8(u"a\xDC00"), "a\xED\xB0\x80");
  EXPECT_EQ(toUtf8(std::u16string{0xDC00, 0xD800}), "\xED\xB0\x80\xED\xA0\x80");  // wrong order
}

// Decoding resumes at the byte after a rejected one: E2 82 at the end gives two replacements,
// while E2 before an a gives one and keeps the a.
TEST(UtfConversion, EachByteThatStartsNoWellFormedSequenceBecomesOneReplacement) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  };
  // The E2 literal is split because a hex escape would take the a as another digit.
  const Case cases[] = {
      {"stray continuation byte", "a\x80z", u"a\uFFFDz"},
      {"lead byte that never starts a sequence", "\xC0\xC1\xF5\xFF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"sequence cut short by the end", "a\xE2\x82", u"a\uFFFD\uFFFD"},
      {"sequence cut short by ASCII",
       "\xE2"
       "a",
       u"\uFFFDa"},
      {"overlong three-byte form", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"overlong four-byte form", "\xF0\x80\x80\xAF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toUtf16(c.utf8), c.utf16);
  }
}

}  // namespace
}  // namespace mirdane::text
