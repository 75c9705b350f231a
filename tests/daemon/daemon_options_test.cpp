// mirdaned's command line: its durations (the common grammar, a bare number being seconds), its
// help and version texts, and what it says of a word it does not know.
#include "daemon_options.h"

#include <gtest/gtest.h>

#include <vector>

namespace mirdane::daemon {
namespace {

// Tests durations through parseDuration directly and the rest through parseDaemonOptions,
// comparing most messages in full. The free function refusal() turns an accepted command line into
// "" and a refused one into its message, and can hand out the options and the help or version text
// as well. Help and version come back as text from a normal return, not as an exception. The
// tables pair an input with its exact result, so a change of wording in a message has to be made
// here too.
TEST(DaemonDurations, TheOldFormsAndTheCommonOnes) {
  const struct {
    const char* text;
    long long ms;
  } cases[] = {
      {"1", 1000},      {"1.5", 1500},      {"0.25", 250},     {"500ms", 500},
      {"2s", 2000},     {"10m", 600'000},   {"1h", 3'600'000}, {"24h", 86'400'000},
      {"1min", 60'000}, {"1.5MIN", 90'000}, {"2S", 2000},      {".5s", 500},
  };
  // Units ignore case and m means the same as min, so "1.5MIN" is 1.5 × 60,000 = 90,000 ms; ".5s"
  // shows that the digit before the point may be left out.
  for (const auto& c : cases) EXPECT_EQ(parseDuration("--poll", c.text).count(), c.ms) << c.text;

  std::string help;
  const char* argv[] = {"mirdaned", "--simulate", "--poll", "1min", "--board-timeout", "1.5"};
  // The 6 is the number of words in argv, program name included, and has to change with the array.
  const DaemonOptions options = parseDaemonOptions(6, argv, help);
  EXPECT_EQ(options.poll.count(), 60'000);
  // The unitless "1.5" is taken as seconds here as well, which gives 1500 ms.
  EXPECT_EQ(options.boardTimeout.count(), 1500);
}

TEST(DaemonDurations, RefusalsNameTheOptionTheValueAndTheRange) {
  // The explanation shared by the texts that are no duration at all; those messages quote the
  // value, while the other refusals show it bare.
  const std::string form =
      "is not a duration from 1ms to 24h (a number of seconds, or a number and a unit: ms, s, m "
      "or min, h, e.g. 500ms, 2s, 1.5s)";
  // Three kinds of refusal: out of range, finer than a millisecond, and not a duration. "0.5ms" is
  // also below the 1ms minimum, yet the fraction is what gets reported. "1d" falls in the last
  // kind, since days are not among the units.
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
      // Reached only if nothing was thrown. ADD_FAILURE does not end the test, so the remaining
      // texts are still tried.
      ADD_FAILURE() << c.text << " was taken";
    } catch (const OptionError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

// The words of a command line after "mirdaned", parsed; the refusal's text, or "" when none.
std::string refusal(std::vector<std::string> words, DaemonOptions* parsed = nullptr,
                    std::string* help = nullptr) {
  // Inserted before the pointers are collected, because they point into these strings and must not
  // be taken until the vector is final.
  words.insert(words.begin(), "mirdaned");
  std::vector<const char*> argv;
  for (const std::string& word : words) argv.push_back(word.c_str());
  std::string text;
  try {
    const DaemonOptions options =
        parseDaemonOptions(static_cast<int>(argv.size()), argv.data(), text);
    // The outputs are filled only on success; after a refusal both keep what the caller had in
    // them.
    if (parsed != nullptr) *parsed = options;
    if (help != nullptr) *help = text;
    return "";
  } catch (const OptionError& error) {
    return error.what();
  }
}

TEST(DaemonOptionTexts, TheHelpSaysRangesInWords) {
  std::string help;
  EXPECT_EQ(refusal({"--help"}, nullptr, &help), "");
  EXPECT_NE(help.find("--max-connections N, 1 to 10000"), std::string::npos) << help;
  // The range has to appear in the wording checked above, not in a bracketed type notation.
  EXPECT_EQ(help.find("INT in ["), std::string::npos) << help;
  for (const char* part : {"--fresh", "MIRDANE_SIM_STATE", "mirdane --simulate"}) {
    EXPECT_NE(help.find(part), std::string::npos) << part;
  }
}

TEST(DaemonOptionTexts, VersionNamesTheProgramAndAsksForTheLibrary) {
  // The flags are tried in both orders: --simulate has to be recorded even when it follows
  // --version, so reading cannot stop at the version flag.
  for (const auto& [words, simulated] : std::vector<std::pair<std::vector<std::string>, bool>>{
           {{"--version"}, false},
           {{"--simulate", "--version"}, true},
           {{"--version", "--simulate"}, true}}) {
    DaemonOptions options;
    std::string text;
    EXPECT_EQ(refusal(words, &options, &text), "");
    EXPECT_EQ(text, std::string("mirdaned ") + MIRDANE_VERSION_TEXT + "\n");
    // The text alone does not tell a version request from a help request; this flag does.
    EXPECT_TRUE(options.versionAsked);
    EXPECT_EQ(options.simulate, simulated);
  }
}

TEST(DaemonOptionTexts, AMistypedOptionGetsTheNearestAndNoSecretIsEchoed) {
  // A value joined with = is cut off before the option is named: "--polll=2s" is reported as
  // --polll. Separate words after an unknown option are only counted, as with the "9" after
  // --max-conections.
  const struct {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{"--simulat"}, "unknown option --simulat; did you mean --simulate? See mirdaned --help"},
      {{"--max-conections", "9"},
       "unknown option --max-conections (and 1 more argument not shown); did you mean "
       "--max-connections? See mirdaned --help"},
      {{"--polll=2s"}, "unknown option --polll; did you mean --poll? See mirdaned --help"},
      {{"--token", "first-token-7f3a"},
       "unknown option --token (and 1 more argument not shown); see mirdaned --help"},
      // A letter from a short option is no typo of a long one.
      {{"-x"}, "unknown option -x; see mirdaned --help"},
      // An option's name without its dashes is named: it is no secret.
      {{"simulate"}, "unexpected argument simulate; did you mean --simulate? See mirdaned --help"},
      // Any other word is counted, never shown.
      {{"first-token-7f3a"},
       "an unexpected argument (not shown): mirdaned takes options only; see mirdaned --help"},
      {{"--simulate", "s3cret", "more"},
       "2 unexpected arguments (not shown): mirdaned takes options only; see mirdaned --help"},
      {{"--fresh"}, "--fresh switches the simulated boards off: use it with --simulate"},
  };
  for (const auto& c : cases) {
    const std::string message = refusal(c.words);
    EXPECT_EQ(message, c.message);
    // Every value is searched for in every message, not just in its own case. The comparison above
    // already fixes the text, so this guards the table itself against an expected message that
    // would echo a value.
    for (const char* secret : {"first-token-7f3a", "s3cret", "2s", "9"}) {
      EXPECT_EQ(message.find(secret), std::string::npos) << message;
    }
  }
  DaemonOptions options;
  // The counterpart of the table's last case: together with --simulate, --fresh is accepted and
  // recorded.
  EXPECT_EQ(refusal({"--simulate", "--fresh"}, &options), "");
  EXPECT_TRUE(options.fresh);
}

}  // namespace
}  // namespace mirdane::daemon
