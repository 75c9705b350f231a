// The one duration grammar, under each program's rule: mirdane's pulse (a unit required, up to
// 60min), mirdaned's options (a bare number is seconds, up to 24h) and the MQTT pulse payload
// (a bare number is milliseconds). What each took before keeps its meaning.
#include "common/duration.h"

#include <gtest/gtest.h>

namespace mirdane::common {
namespace {

using std::chrono::milliseconds;

const DurationRule kPulse{milliseconds(1), milliseconds(3'600'000), BareNumber::refused};
const DurationRule kOption{milliseconds(1), milliseconds(86'400'000), BareNumber::seconds};
const DurationRule kPayload{milliseconds(1), milliseconds(3'600'000), BareNumber::milliseconds};

std::string refusalOf(const std::string& what, const std::string& text, const DurationRule& rule) {
  try {
    parseDuration(what, text, rule);
  } catch (const InvalidValue& error) {
    return error.what();
  }
  return "(no error)";
}

TEST(DurationGrammar, EveryProgramsFormsKeepTheirMeaning) {
  const struct {
    const DurationRule* rule;
    const char* text;
    long long ms;
  } cases[] = {
      // mirdane pulse: ms, s, min in any case, fractions.
      {&kPulse, "500ms", 500},
      {&kPulse, "2s", 2000},
      {&kPulse, "1.5s", 1500},
      {&kPulse, ".25s", 250},
      {&kPulse, "1min", 60'000},
      {&kPulse, "250MS", 250},
      {&kPulse, "60min", 3'600'000},
      // and now what mirdaned took: m and h.
      {&kPulse, "10m", 600'000},
      {&kPulse, "1h", 3'600'000},
      // mirdaned's options: bare seconds, ms, s, m, h; and now min.
      {&kOption, "1", 1000},
      {&kOption, "1.5", 1500},
      {&kOption, "0.25", 250},
      {&kOption, "500ms", 500},
      {&kOption, "10m", 600'000},
      {&kOption, "1h", 3'600'000},
      {&kOption, "24h", 86'400'000},
      {&kOption, "1min", 60'000},
      {&kOption, "90", 90'000},
      // The MQTT pulse payload: bare milliseconds, and the units.
      {&kPayload, "500", 500},
      {&kPayload, "3600000", 3'600'000},
      {&kPayload, "2s", 2000},
      {&kPayload, "1min", 60'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseDuration("x", c.text, *c.rule).count(), c.ms) << c.text;
  }
}

TEST(DurationGrammar, RefusalsNameTheValueAndTheRange) {
  const std::string units = "a number and a unit: ms, s, m or min, h, e.g. 500ms, 2s, 1.5s";
  const struct {
    const DurationRule* rule;
    const char* what;
    const char* text;
    std::string message;
  } cases[] = {
      {&kPulse, "", "500", "'500' is not a duration from 1ms to 60min (" + units + ")"},
      {&kPulse, "", "", "'' is not a duration from 1ms to 60min (" + units + ")"},
      {&kPulse, "", "2h", "duration 2h is out of range (1ms to 60min)"},
      {&kPulse, "", "61m", "duration 61m is out of range (1ms to 60min)"},
      {&kPulse, "", "0.5ms", "duration 0.5ms is not a whole number of milliseconds"},
      {&kOption, "--poll", "0s", "--poll 0s is out of range (1ms to 24h)"},
      {&kOption, "--poll", "0", "--poll 0 is out of range (1ms to 24h)"},
      {&kOption, "--poll", "25h", "--poll 25h is out of range (1ms to 24h)"},
      {&kOption, "--poll", "86401", "--poll 86401 is out of range (1ms to 24h)"},
      {&kOption, "--rescan", "soon",
       "--rescan 'soon' is not a duration from 1ms to 24h (a number of seconds, or " + units + ")"},
      {&kOption, "--rescan", "-1s",
       "--rescan '-1s' is not a duration from 1ms to 24h (a number of seconds, or " + units + ")"},
      {&kOption, "--rescan", "1d",
       "--rescan '1d' is not a duration from 1ms to 24h (a number of seconds, or " + units + ")"},
      {&kOption, "--rescan", "1e3",
       "--rescan '1e3' is not a duration from 1ms to 24h (a number of seconds, or " + units + ")"},
      {&kPayload, "the pulse", "0", "the pulse 0 is out of range (1ms to 60min)"},
      {&kPayload, "the pulse", "3600001", "the pulse 3600001 is out of range (1ms to 60min)"},
      {&kPayload, "the pulse", "99999999999999999999",
       "the pulse 99999999999999999999 is out of range (1ms to 60min)"},
      {&kPayload, "the pulse", "2 s",
       "the pulse '2 s' is not a duration from 1ms to 60min (a number of milliseconds, or " +
           units + ")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusalOf(c.what, c.text, *c.rule), c.message) << c.text;
  }
}

}  // namespace
}  // namespace mirdane::common
