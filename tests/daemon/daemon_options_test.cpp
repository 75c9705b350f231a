// mirdaned's durations on its command line: the common grammar, a bare number being seconds.
#include "daemon_options.h"

#include <gtest/gtest.h>

namespace mirdane::daemon {
namespace {

TEST(DaemonDurations, TheOldFormsAndTheCommonOnes) {
  const struct {
    const char* text;
    long long ms;
  } cases[] = {
      {"1", 1000},      {"1.5", 1500},      {"0.25", 250},     {"500ms", 500},
      {"2s", 2000},     {"10m", 600'000},   {"1h", 3'600'000}, {"24h", 86'400'000},
      {"1min", 60'000}, {"1.5MIN", 90'000}, {"2S", 2000},      {".5s", 500},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDuration("--poll", c.text).count(), c.ms) << c.text;

  std::string help;
  const char* argv[] = {"mirdaned", "--simulate", "--poll", "1min", "--board-timeout", "1.5"};
  const DaemonOptions options = parseDaemonOptions(6, argv, help);
  EXPECT_EQ(options.poll.count(), 60'000);
  EXPECT_EQ(options.boardTimeout.count(), 1500);
}

TEST(DaemonDurations, RefusalsNameTheOptionTheValueAndTheRange) {
  const std::string form =
      "is not a duration from 1ms to 24h (a number of seconds, or a number and a unit: ms, s, m "
      "or min, h, e.g. 500ms, 2s, 1.5s)";
  const struct {
    const char* text;
    std::string message;
  } cases[] = {
      {"0s", "--poll 0s is out of range (1ms to 24h)"},
      {"0", "--poll 0 is out of range (1ms to 24h)"},
      {"25h", "--poll 25h is out of range (1ms to 24h)"},
      {"0.5ms", "--poll 0.5ms is not a whole number of milliseconds"},
      {"soon", "--poll 'soon' " + form},
      {"1d", "--poll '1d' " + form},
      {"", "--poll '' " + form},
  };
  for (const auto& c : cases) {
    try {
      parseDuration("--poll", c.text);
      ADD_FAILURE() << c.text << " was taken";
    } catch (const OptionError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace mirdane::daemon
