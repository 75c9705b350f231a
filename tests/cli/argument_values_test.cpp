/*
 * Feeds command-line words to the parsers of board addresses, output numbers, states and
 * durations, and pins both the parsed values and the exact wording of each rejection. Most tests
 * hold a table of cases and a loop over it, and most loops print the input on failure so that the
 * failing row can be told. Rejections go through usageErrorOf, and its text is compared whole, so
 * a change of wording has to be made here too. Outputs and set-all lists are parsed together with
 * a board address, because the board's series decides how many outputs there are.
 */
#include "argument_values.h"

#include <gtest/gtest.h>

#include "cli_test_support.h"

namespace mirdane::cli {
namespace {

using testing::usageErrorOf;

// The first value, the series, sets the range: series 0 has five outputs and series 1 has nine.
// The board number can be any valid one, since no message expected below for these boards names
// it.
constexpr BoardAddress kFiveOutput{0, 1};
constexpr BoardAddress kNineOutput{1, 4};

TEST(BoardAddressText, AcceptsEveryBoardOfBothSeries) {
  for (std::int32_t series = 0; series <= 1; ++series) {
    for (std::int32_t board = 1; board <= 5; ++board) {
      const std::string text = std::to_string(series) + ":" + std::to_string(board);
      EXPECT_EQ(parseBoardAddress(text), (BoardAddress{series, board})) << text;
      // Writing the parsed address back must give the same text, so the two functions undo each
      // other for all ten addresses, "0:1" to "1:5".
      EXPECT_EQ(addressText(parseBoardAddress(text)), text);
    }
  }
}

TEST(BoardAddressText, RejectsWithTheValueAndTheRange) {
  // The first six rows have the right form but a number out of range; the others fail on form and
  // quote the whole word. The twenty-digit series does not fit in 64 bits, yet it must be reported
  // as out of range with its digits unchanged, so an overflow may not turn into a form error.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"2:1", "series 2 is out of range (0 = five-output, 1 = nine-output)"},
      {"-1:3", "series -1 is out of range (0 = five-output, 1 = nine-output)"},
      {"99999999999999999999:1",
       "series 99999999999999999999 is out of range (0 = five-output, 1 = nine-output)"},
      {"0:6", "board number 6 is out of range (1-5)"},
      {"1:0", "board number 0 is out of range (1-5)"},
      {"1:-2", "board number -2 is out of range (1-5)"},
      {"01", "'01' is not a board address (SERIES:BOARD, e.g. 0:1)"},
      {"a:1", "'a:1' is not a board address (SERIES:BOARD, e.g. 0:1)"},
      {"0:", "'0:' is not a board address (SERIES:BOARD, e.g. 0:1)"},
      {":1", "':1' is not a board address (SERIES:BOARD, e.g. 0:1)"},
      {"0:1:2", "'0:1:2' is not a board address (SERIES:BOARD, e.g. 0:1)"},
      {"0:1x", "'0:1x' is not a board address (SERIES:BOARD, e.g. 0:1)"},
      {"", "'' is not a board address (SERIES:BOARD, e.g. 0:1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usageErrorOf([&] { parseBoardAddress(c.text); }), c.message) << c.text;
  }
}

TEST(OutputNumber, AcceptsOneToTheBoardsOutputCount) {
  for (std::int32_t output = 1; output <= 5; ++output) {
    EXPECT_EQ(parseOutput(std::to_string(output), kFiveOutput), output);
  }
  // Outputs 6 to 9 exist for this series alone; the next test has 6 and 7 refused on a five-output
  // board.
  for (std::int32_t output = 1; output <= 9; ++output) {
    EXPECT_EQ(parseOutput(std::to_string(output), kNineOutput), output);
  }
}

TEST(OutputNumber, RejectsWithTheValueAndTheBoardsRange) {
  // A whole number outside the range, negative ones included, gets the range message. Text that is
  // no whole number, such as "3.5" or an empty word, is quoted instead.
  const struct {
    const char* text;
    BoardAddress board;
    const char* message;
  } cases[] = {
      {"6", kFiveOutput, "output 6 is out of range for a five-output board (1-5)"},
      {"7", kFiveOutput, "output 7 is out of range for a five-output board (1-5)"},
      {"0", kFiveOutput, "output 0 is out of range for a five-output board (1-5)"},
      {"-1", kNineOutput, "output -1 is out of range for a nine-output board (1-9)"},
      {"10", kNineOutput, "output 10 is out of range for a nine-output board (1-9)"},
      {"x", kFiveOutput, "'x' is not an output number (1-5 on a five-output board)"},
      {"3.5", kNineOutput, "'3.5' is not an output number (1-9 on a nine-output board)"},
      {"", kNineOutput, "'' is not an output number (1-9 on a nine-output board)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usageErrorOf([&] { parseOutput(c.text, c.board); }), c.message) << c.text;
  }
}

TEST(StateWord, ReadsOnOffAndDigits) {
  const struct {
    const char* text;
    std::uint8_t state;
  } cases[] = {{"on", 1}, {"ON", 1}, {"On", 1}, {"1", 1}, {"off", 0}, {"OFF", 0}, {"0", 0}};
  for (const auto& c : cases) EXPECT_EQ(parseState(c.text), c.state) << c.text;
}

TEST(StateWord, RejectsAnythingElse) {
  // The whole word has to match: "01" is refused although its value is 1, and "onn" although it
  // begins with an accepted word.
  for (const char* text : {"maybe", "2", "yes", "", "01", "onn"}) {
    EXPECT_EQ(usageErrorOf([&] { parseState(text); }),
              "'" + std::string(text) + "' is not a state (on, off, 1, 0)");
  }
}

TEST(AllStates, NeedsExactlyOneStatePerOutput) {
  EXPECT_EQ(parseAllStates({"1", "off", "on", "0", "ON"}, kFiveOutput),
            (std::vector<std::uint8_t>{1, 0, 1, 0, 1}));
  // The ones stand at both ends, so a value dropped or shifted by one place would show.
  EXPECT_EQ(parseAllStates({"1", "0", "0", "0", "0", "0", "0", "0", "1"}, kNineOutput),
            (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 1}));

  // Too many values are refused, not cut to the board's count. The last row has the right count,
  // so its bad word is what gets reported.
  const struct {
    std::vector<std::string> texts;
    BoardAddress board;
    const char* message;
  } cases[] = {
      {{"1", "0", "1", "0", "1"},
       kNineOutput,
       "set-all on a nine-output board needs 9 values, got 5"},
      {{"1", "0", "1", "0", "1", "0", "1", "0", "1"},
       kFiveOutput,
       "set-all on a five-output board needs 5 values, got 9"},
      {{}, kFiveOutput, "set-all on a five-output board needs 5 values, got 0"},
      {{"1", "0", "maybe", "0", "1"}, kFiveOutput, "'maybe' is not a state (on, off, 1, 0)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usageErrorOf([&] { parseAllStates(c.texts, c.board); }), c.message);
  }
}

TEST(Duration, ReadsANumberAndAUnit) {
  // The third column is the duration written back in the largest of min, s and ms that gives a
  // whole number: 90'000 ms is not a whole number of minutes and becomes "90s", 1500 ms stays
  // "1500ms". Hours are read but not written, so "1h" comes back as "60min".
  const struct {
    const char* text;
    long long milliseconds;
    const char* shown;
  } cases[] = {
      {"500ms", 500, "500ms"},       {"1ms", 1, "1ms"},         {"2s", 2000, "2s"},
      {"1.5s", 1500, "1500ms"},      {"0.001s", 1, "1ms"},      {".25s", 250, "250ms"},
      {"1min", 60'000, "1min"},      {"0.5min", 30'000, "30s"}, {"60min", 3'600'000, "60min"},
      {"3600s", 3'600'000, "60min"}, {"90s", 90'000, "90s"},    {"2S", 2000, "2s"},
      {"250MS", 250, "250ms"},       {"007ms", 7, "7ms"},       {"3600000ms", 3'600'000, "60min"},
      {"1h", 3'600'000, "60min"},    {"1m", 60'000, "1min"},    {"0.5H", 1'800'000, "30min"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseDuration(c.text).count(), c.milliseconds) << c.text;
    EXPECT_EQ(durationText(parseDuration(c.text)), c.shown) << c.text;
  }
}

TEST(Duration, RejectsWithTheValueAndTheRange) {
  const std::string form =
      " is not a duration from 1ms to 60min (a number and a unit: ms, s, m or min, h, e.g. 500ms, "
      "2s, 1.5s)";
  const struct {
    const char* text;
    // A std::string, because several rows join the quoted word to `form`; a pointer into such a
    // temporary would dangle once the table is built.
    std::string message;
  } cases[] = {
      {"0ms", "duration 0ms is out of range (1ms to 60min)"},
      {"0.0s", "duration 0.0s is out of range (1ms to 60min)"},
      {"61min", "duration 61min is out of range (1ms to 60min)"},
      {"3600001ms", "duration 3600001ms is out of range (1ms to 60min)"},
      {"3600.001s", "duration 3600.001s is out of range (1ms to 60min)"},
      {"99999999999999999999s", "duration 99999999999999999999s is out of range (1ms to 60min)"},
      {"999999999min", "duration 999999999min is out of range (1ms to 60min)"},
      {"0.5ms", "duration 0.5ms is not a whole number of milliseconds"},
      {"0.0001s", "duration 0.0001s is not a whole number of milliseconds"},
      {"500", "'500'" + form},
      {"2 s", "'2 s'" + form},
      {"ms", "'ms'" + form},
      {"-1s", "'-1s'" + form},
      {"2h", "duration 2h is out of range (1ms to 60min)"},
      {"1.2.3s", "'1.2.3s'" + form},
      {"", "''" + form},
  };
  // The limits are tight: 3600.001s is 3'600'001 ms, one past the top. A minus sign is an error of
  // form here, while a negative board or output number is out of range.
  for (const auto& c : cases) {
    EXPECT_EQ(usageErrorOf([&] { parseDuration(c.text); }), c.message) << c.text;
  }
}

}  // namespace
}  // namespace mirdane::cli
