// mirdaned's configuration file, read as --check-config and --config read it: each kind of fault
// stops the reading with one message naming the line and the key; a good file gives the rules, the
// tokens and the options it holds, and the command line wins over it.
#include "config_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "daemon_options.h"

namespace mirdane::daemon {
namespace {

using namespace std::chrono_literals;

// Runs small TOML files through parseDaemonOptions, the same entry point the command line uses,
// and compares the refusal text or the parsed options. SetUp makes a private folder with two token
// files; a test then calls write() for its configuration and passes the returned path to
// refusal(). That helper folds both outcomes into one string: empty for an accepted command line,
// the OptionError text for a refused one. A table covers single faults by message prefix, and the
// later tests cover values, defaults, precedence and the checks that need file and command line
// together.
class ConfigFileTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from here at once, so without TOML support folder_ stays empty and the test
  // body does not run.
  void SetUp() override {
    if (!configFileAvailable()) GTEST_SKIP() << "built without toml++";
    // The random suffix keeps test processes running side by side out of one another's folder,
    // which the first to finish would otherwise delete under the rest.
    folder_ = std::filesystem::temp_directory_path() /
              ("mirdaned-config-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(folder_);
    // The token ends in a newline, as a file saved by an editor does; the empty file serves the
    // case of a token file that holds no token.
    write("dashboard.token", "dashboard-secret-1\n");
    write("empty.token", "");
    for (const char* name : {"dashboard.token", "empty.token"}) {
      // Without an options argument permissions() replaces the whole mode, so whatever access the
      // umask left to group and others is taken away and the file ends as 0600.
      std::filesystem::permissions(
          folder_ / name, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
  }
  // GoogleTest calls TearDown even when SetUp skipped, and folder_ is then empty; the check limits
  // the removal to a folder named by SetUp.
  void TearDown() override {
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  // Puts a file into the test's folder and returns its full path, ready to be a command line word.
  // A name used before is overwritten, which the table test and the tests that write mirdaned.toml
  // twice rely on.
  std::string write(const std::string& name, const std::string& text) {
    const std::filesystem::path path = folder_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a caller can have the file read. Binary mode keeps each \n as one byte on every platform.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  // The options after "mirdaned", parsed; the refusal's text, or "" when none.
  static std::string refusal(std::vector<std::string> words, DaemonOptions* parsed = nullptr) {
    // The parser expects the program's name as argv[0]. It goes in before the pointers below are
    // taken, because an insertion afterwards could move the strings and leave those pointers
    // dangling.
    words.insert(words.begin(), "mirdaned");
    std::vector<const char*> argv;
    // The loop variable must stay a reference: c_str() of a copy would dangle after its turn of
    // the loop. No null pointer is added at the end, so the parser has to go by the count alone.
    for (const std::string& word : words) argv.push_back(word.c_str());
    try {
      std::string help;
      DaemonOptions options = parseDaemonOptions(static_cast<int>(argv.size()), argv.data(), help);
      // Reached only when nothing was thrown, so after a refusal the caller's object keeps what it
      // held before. On success the whole object is replaced, not merged.
      if (parsed != nullptr) *parsed = options;
      return "";
    } catch (const OptionError& error) {
      // Only OptionError counts as a refusal; an exception of another type leaves this function
      // and fails the test.
      return error.what();
    }
  }

  // Empty until SetUp has found TOML support; TearDown reads that as nothing to remove.
  std::filesystem::path folder_;
};

// The faulty files go in through --check-config one after the other under the same name, and the
// text that comes back is held against the table.
TEST_F(ConfigFileTest, EachFaultIsOneMessageNamingTheLineAndTheKey) {
  // Lines count from 1 and array entries from 0, so the second output of the second interlock is
  // interlock[1].outputs[1]. A key that is absent has no line of its own and is reported at its
  // table's header, as in "1: token[0]: file is missing". Differently written addresses still
  // collide: "0:01" is board 0:1, and 0:1/02 is 0:1/2. The file and message fields are std::string
  // because the case of the 65-letter name builds its texts at run time.
  const struct {
    const char* fault;
    std::string file;
    std::string message;  // after "PATH:"; the message starts with it
  } cases[] = {
      {"an unknown option", "poll = \"1s\"\nlistne = \"127.0.0.1:1\"\n",
       "2: listne: unknown key listne; did you mean listen?"},
      {"an unknown key of an output", "[boards.\"0:1\".outputs.1]\nmax-on = \"2h\"\n",
       "2: boards.\"0:1\".outputs.1.max-on: unknown key max-on; did you mean max_on?"},
      {"a command-line option only", "\nconfig = \"other.toml\"\n",
       "2: config: --config stands on the command line only"},
      {"an option twice", "max_connections = 5\nmax-connections = 6\n",
       "2: max-connections: --max-connections is given twice (also as max_connections at line "
       "1)"},
      {"an option of the wrong type", "poll = true\n",
       "1: poll: a string or a whole number is expected here, not true or false"},
      {"a flag of the wrong type", "simulate = \"yes\"\n",
       "1: simulate: true or false is expected here, not a string"},
      {"an option's bad value", "listen = \"127.0.0.1:8080\"\npoll = \"5x\"\n",
       "2: poll: '5x' is not a duration from 1ms to 24h"},
      {"an option out of its range", "max_connections = 0\n", "1: max_connections: "},
      {"not TOML", "listen = \n", "1: "},
      {"an output beyond its board",
       "listen = \"127.0.0.1:8080\"\n[boards.\"0:1\"]\nname = \"bench\"\n"
       "[boards.\"0:1\".outputs.7]\nname = \"x\"\n",
       "4: boards.\"0:1\".outputs.7: board 0:1 has 5 outputs (1-5)"},
      {"an output that is no number", "[boards.\"1:2\".outputs.heater]\n",
       "1: boards.\"1:2\".outputs.heater: 'heater' is not an output number: board 1:2 has 9 "
       "outputs (1-9)"},
      {"a board address out of range", "[boards.\"2:1\"]\n", "1: boards.\"2:1\": series 2"},
      {"an address twice", "[boards.\"0:1\"]\nname = \"a\"\n[boards.\"0:01\"]\nname = \"b\"\n",
       "3: boards.\"0:01\": board 0:1 is given twice (also as boards.\"0:1\" at line 1)"},
      {"an output twice",
       "[boards.\"0:1\".outputs.01]\nlocked = true\n[boards.\"0:1\".outputs.1]\nlocked = true\n",
       "3: boards.\"0:1\".outputs.1: output 1 of board 0:1 is given twice (also as "
       "boards.\"0:1\".outputs.01 at line 1)"},
      {"a duration that does not parse", "[boards.\"0:1\".outputs.1]\nmax_on = \"2 hours\"\n",
       "2: boards.\"0:1\".outputs.1.max_on: '2 hours' is not a duration from 1ms to 168h"},
      {"a longest on-time past a week", "[boards.\"0:1\".outputs.1]\nmax_on = \"169h\"\n",
       "2: boards.\"0:1\".outputs.1.max_on: duration 169h is out of range (1ms to 168h)"},
      {"a duration of the wrong type", "[boards.\"0:1\".outputs.1]\nmax_on = 7200\n",
       "2: boards.\"0:1\".outputs.1.max_on: a duration string (e.g. \"2h\", \"500ms\") is expected "
       "here, not a whole number"},
      {"a start state that is none", "[boards.\"0:1\".outputs.1]\nstart = \"of\"\n",
       "2: boards.\"0:1\".outputs.1.start: 'of' is not one of keep, off, on, restore; did you mean "
       "off?"},
      {"a stop state that is none", "[boards.\"0:1\".outputs.1]\nstop = \"on\"\n",
       "2: boards.\"0:1\".outputs.1.stop: 'on' is not one of keep, off"},
      {"a lock of the wrong type", "[boards.\"0:1\".outputs.4]\nlocked = \"yes\"\n",
       "2: boards.\"0:1\".outputs.4.locked: true or false is expected here, not a string"},
      {"an invalid name", "[boards.\"0:1\".outputs.1]\nname = \"1heater\"\n",
       "2: boards.\"0:1\".outputs.1.name: '1heater' is not a name: a letter first"},
      {"a name too long", "[boards.\"0:1\"]\nname = \"" + std::string(65, 'a') + "\"\n",
       "2: boards.\"0:1\".name: '" + std::string(65, 'a') + "' is not a name"},
      {"a name twice, board and output",
       "[boards.\"1:1\"]\nname = \"heater\"\n[boards.\"0:1\".outputs.1]\nname = \"heater\"\n",
       "4: boards.\"0:1\".outputs.1.name: the name heater is given twice (also as "
       "boards.\"1:1\".name at line 2); names are unique across boards and outputs"},
      {"an interlock across boards", "[[interlock]]\noutputs = [\"0:1/1\", \"1:1/1\"]\n",
       "2: interlock[0].outputs: 0:1/1 and 1:1/1 are on different boards"},
      {"an interlock of one output", "[[interlock]]\noutputs = [\"0:1/1\"]\n",
       "2: interlock[0].outputs: an interlock names two or more outputs, this one 1"},
      {"an interlock without outputs", "[[interlock]]\nmode = \"refuse\"\n",
       "1: interlock[0]: outputs is missing"},
      {"an interlock output twice",
       "[[interlock]]\noutputs = [\"0:1/2\", \"0:1/3\"]\n[[interlock]]\noutputs = [\"0:1/2\", "
       "\"0:1/02\"]\n",
       "4: interlock[1].outputs[1]: 0:1/2 is named twice"},
      {"an interlock output beyond its board", "[[interlock]]\noutputs = [\"0:1/2\", \"0:1/6\"]\n",
       "2: interlock[0].outputs[1]: board 0:1 has 5 outputs (1-5)"},
      {"an interlock output named by no one",
       "[boards.\"0:1\".outputs.2]\nname = \"up\"\n[[interlock]]\noutputs = [\"up\", \"down\"]\n",
       "4: interlock[0].outputs[1]: no output is named down"},
      {"an interlock naming a board",
       "[boards.\"0:1\"]\nname = \"blinds\"\n[[interlock]]\n"
       "outputs = [\"0:1/1\", \"blinds\"]\n",
       "4: interlock[0].outputs[1]: blinds names a board, not an output"},
      {"a dead time without break-before-make",
       "[[interlock]]\noutputs = [\"0:1/2\", \"0:1/3\"]\ndead_time = \"500ms\"\n",
       "3: interlock[0].dead_time: dead_time is the pause of mode = \"break-before-make\""},
      {"a dead time past 10 s",
       "[[interlock]]\noutputs = [\"0:1/2\", \"0:1/3\"]\nmode = \"break-before-make\"\n"
       "dead_time = \"11s\"\n",
       "4: interlock[0].dead_time: duration 11s is out of range (0ms to 10s)"},
      {"an interlock mode that is none",
       "[[interlock]]\noutputs = [\"0:1/2\", \"0:1/3\"]\nmode = \"break\"\n",
       "3: interlock[0].mode: 'break' is not one of refuse, break-before-make"},
      {"two outputs of a group starting on",
       "[boards.\"0:1\".outputs.2]\nname = \"up\"\nstart = \"on\"\n[boards.\"0:1\".outputs.3]\n"
       "start = \"on\"\n[[interlock]]\noutputs = [\"up\", \"0:1/3\"]\n",
       "7: interlock[0].outputs: 0:1/2 (up) and 0:1/3 both have start = \"on\""},
      {"an interlock as one table", "[interlock]\noutputs = [\"0:1/2\", \"0:1/3\"]\n",
       "1: interlock: an array of tables ([[interlock]]) is expected here, not a table"},
      {"a token's output named by no one",
       "[[token]]\nname = \"bench\"\nfile = \"dashboard.token\"\noutputs = [\"pump\"]\n",
       "4: token[0].outputs[0]: no output is named pump"},
      {"a read token with outputs",
       "[[token]]\nname = \"dashboard\"\nfile = \"dashboard.token\"\nrole = \"read\"\n"
       "outputs = [\"0:1/1\"]\n",
       "5: token[0].outputs: a read token switches nothing"},
      {"a token name twice",
       "[[token]]\nname = \"a\"\nfile = \"dashboard.token\"\n[[token]]\nname = \"a\"\n"
       "file = \"dashboard.token\"\n",
       "5: token[1].name: the token name a is given twice (also at line 2)"},
      {"a role that is none",
       "[[token]]\nname = \"a\"\nfile = \"dashboard.token\"\nrole = \"admin\"\n",
       "4: token[0].role: 'admin' is not one of read, operate"},
      {"a token file missing", "[[token]]\nname = \"a\"\nfile = \"missing.token\"\n",
       "3: token[0].file: the token file "},
      {"a token file holding no token", "[[token]]\nname = \"a\"\nfile = \"empty.token\"\n",
       "3: token[0].file: the token file "},
      {"a token without a file", "[[token]]\nname = \"a\"\n", "1: token[0]: file is missing"},
      {"a token without a name", "[[token]]\nfile = \"dashboard.token\"\n",
       "1: token[0]: name is missing"},
  };
  for (const auto& c : cases) {
    const std::string path = write("mirdaned.toml", c.file);
    const std::string message = refusal({"--check-config", path});
    // With position 0, rfind can match only at the very start, so this is a starts-with test. A
    // prefix is enough because some messages go on with text the table leaves out, such as the
    // token file's path or the TOML parser's own words. A file wrongly accepted gives "", for
    // which rfind returns npos, and the case fails.
    EXPECT_EQ(message.rfind(path + ":" + c.message, 0), 0u)
        << c.fault << "\n  message:  " << message << "\n  expected: " << path << ":" << c.message;
    // The prefix above says nothing about the rest of the message, so a line break further on has
    // to be looked for separately.
    EXPECT_EQ(message.find('\n'), std::string::npos) << c.fault << ": one line";
  }
}

TEST_F(ConfigFileTest, AGoodFileGivesItsRulesTokensAndOptions) {
  // The raw string is broken once, to put in the absolute path of the token file for the second
  // token; the first token names the same file relatively. Keys are spelled both ways on purpose
  // of coverage: insecure-http with a dash, max_connections with an underscore. Options stand
  // before the first table header, since TOML would count them as keys of that table otherwise.
  const std::string path = write("mirdaned.toml", R"(listen = "127.0.0.1:8181"
poll = "500ms"
max_connections = 32
simulate = true
insecure-http = false
audit_max_bytes = 65536
state_dir = "/srv/relays"
mqtt_prefix = "-lab"

[boards."0:1"]
name = "bench"
[boards."0:1".outputs.1]
name = "heater"
max_on = "2h"
start = "off"
stop = "off"
[boards."0:1".outputs.2]
name = "up"
start = "restore"
[boards."0:1".outputs.3]
name = "down"
[boards."0:1".outputs.4]
locked = true
[boards."1:2".outputs.9]
start = "on"

[[interlock]]
outputs = ["up", "0:1/3"]
mode = "break-before-make"
dead_time = "0.5s"

[[interlock]]
outputs = ["0:1/3", "0:1/5"]

[[token]]
name = "dashboard"
file = "dashboard.token"
role = "read"

[[token]]
name = "bench-script"
file = ")" + (folder_ / "dashboard.token").string() + R"("
outputs = ["heater", "1:2/9"]
)");
  DaemonOptions options;
  // An ASSERT, because after a refusal options would still hold its defaults and the dereference
  // of options.rules below would have nothing from the file behind it.
  ASSERT_EQ(refusal({"--config", path}, &options), "");
  EXPECT_EQ(options.configFile, path);
  EXPECT_EQ(options.port, 8181);
  EXPECT_EQ(options.poll, 500ms);
  EXPECT_EQ(options.maxConnections, 32u);
  EXPECT_TRUE(options.simulate);
  EXPECT_FALSE(options.insecureHttp);
  EXPECT_EQ(options.auditMaxBytes, 65536u);
  EXPECT_EQ(options.stateDir, "/srv/relays");
  EXPECT_EQ(options.mqtt.prefix, "-lab");  // a value, though it starts as an option does

  // A reference into what options.rules points to, so options has to outlive it.
  const RelayRules& rules = *options.rules;
  const BoardAddress bench{0, 1};
  EXPECT_EQ(rules.board(bench).name, "bench");
  const OutputRules& heater = rules.output({bench, 1});
  EXPECT_EQ(heater.name, "heater");
  // The file's "2h" is kept in milliseconds, 7,200,000 of them; the expected value is wrapped in
  // an optional so that an unset limit compares unequal.
  EXPECT_EQ(heater.maxOn, std::optional<std::chrono::milliseconds>(2h));
  EXPECT_EQ(heater.start, StartState::off);
  EXPECT_EQ(heater.stop, StopState::off);
  EXPECT_FALSE(heater.locked);
  EXPECT_EQ(rules.output({bench, 2}).start, StartState::restore);
  // Output 3 has a name and nothing else, so this and the next check show the defaults: the state
  // is kept at stop, and the longest on-time is unset rather than zero.
  EXPECT_EQ(rules.output({bench, 3}).stop, StopState::keep);
  EXPECT_FALSE(rules.output({bench, 3}).maxOn);
  EXPECT_TRUE(rules.output({bench, 4}).locked);
  // Board 1:2 has no table of its own in the file, only one for its output 9, and that is enough
  // for the rule to exist.
  EXPECT_EQ(rules.output({{1, 2}, 9}).start, StartState::on);
  EXPECT_EQ(rules.outputNamed("down"), std::optional<OutputRef>(OutputRef{bench, 3}));

  // The count is asserted first because the checks below index the vector.
  ASSERT_EQ(rules.interlocks.size(), 2u);
  // Names are resolved while reading: "up" has become output 2 of board 0:1, next to 0:1/3 given
  // by address, in the file's order.
  EXPECT_EQ(rules.interlocks[0].outputs, (std::vector<OutputRef>{{bench, 2}, {bench, 3}}));
  EXPECT_EQ(rules.interlocks[0].mode, InterlockMode::breakBeforeMake);
  EXPECT_EQ(rules.interlocks[0].deadTime, 500ms);
  // Output 0:1/3 is in both interlocks; an output may belong to more than one group, though not
  // twice to the same one.
  EXPECT_EQ(rules.interlocks[1].outputs, (std::vector<OutputRef>{{bench, 3}, {bench, 5}}));
  // The second interlock gives neither mode nor dead time, so these are the defaults: refuse, with
  // no pause.
  EXPECT_EQ(rules.interlocks[1].mode, InterlockMode::refuse);
  EXPECT_EQ(rules.interlocks[1].deadTime, 0ms);

  ASSERT_EQ(options.tokens.size(), 2u);
  EXPECT_EQ(options.tokens[0].name, "dashboard");
  EXPECT_EQ(options.tokens[0].role, Role::read);
  // A relative token file is the configuration file's neighbour.
  EXPECT_EQ(std::filesystem::path(options.tokens[0].file), folder_ / "dashboard.token");
  // An empty list is what a token without outputs gets; for a read token it is the only form
  // accepted, as the table of faults shows.
  EXPECT_TRUE(options.tokens[0].outputs.empty());
  EXPECT_EQ(options.tokens[1].name, "bench-script");
  // The second token gives no role, and operate is the default.
  EXPECT_EQ(options.tokens[1].role, Role::operate);
  // A token's outputs are resolved as an interlock's are: "heater" becomes 0:1/1, and "1:2/9" is
  // read as an address.
  EXPECT_EQ(options.tokens[1].outputs, (std::vector<OutputRef>{{bench, 1}, {{1, 2}, 9}}));
}

TEST_F(ConfigFileTest, TheCommandLineWinsOverTheFile) {
  const std::string path = write("mirdaned.toml",
                                 "listen = \"127.0.0.1:8181\"\npoll = \"500ms\"\nrescan = \"2s\"\n"
                                 "max_connections = 32\n");
  DaemonOptions options;
  // One option stands before --config and one after it, so the outcome cannot hang on where the
  // file is named: poll is 2s over the file's 500ms, and the connections are 8 over 32.
  ASSERT_EQ(refusal({"--poll", "2s", "--config", path, "--max-connections", "8"}, &options), "");
  EXPECT_EQ(options.poll, 2s);
  EXPECT_EQ(options.maxConnections, 8u);
  EXPECT_EQ(options.rescan, 2s);  // the file's, where the command line says nothing
  EXPECT_EQ(options.port, 8181);
  // A value the command line replaces is not even looked at.
  write("mirdaned.toml", "poll = \"soon\"\n");
  EXPECT_EQ(refusal({"--config", path, "--poll", "1s"}), "");
  // The same file without --poll is refused, which proves that "soon" is a fault and that the line
  // above passed only because the value was replaced.
  EXPECT_NE(refusal({"--config", path}), "");
}

// A dead time is waited within the switch's deadline: one that cannot end within it, from the
// file's or the command line's --board-timeout, would never switch anything on.
TEST_F(ConfigFileTest, ADeadTimeMustEndWithinTheBoardTimeout) {
  const std::string path = write("mirdaned.toml",
                                 "[[interlock]]\noutputs = [\"0:1/1\", \"0:1/2\"]\n"
                                 "mode = \"break-before-make\"\ndead_time = \"6s\"\n");
  // The whole message is compared here, not a prefix. 6s is within the 10s a dead time may have at
  // most, so it passes the check of the value alone and fails only against the default board
  // timeout of 5s.
  EXPECT_EQ(refusal({"--config", path}),
            path +
                ":4: interlock[0].dead_time: a dead time of 6s does not end within "
                "--board-timeout (5s), so no output of the interlock would ever be switched on: "
                "shorten it or raise --board-timeout");
  // The file is unchanged; raising the timeout to 10s on the command line is enough, so the
  // comparison uses the final options and not the file's alone.
  EXPECT_EQ(refusal({"--config", path, "--board-timeout", "10s"}), "");
  // Now the file raises the timeout itself. board_timeout has to come before [[interlock]], or
  // TOML would read it as a key of the interlock.
  write("mirdaned.toml",
        "board_timeout = \"10s\"\n[[interlock]]\n"
        "outputs = [\"0:1/1\", \"0:1/2\"]\nmode = \"break-before-make\"\n"
        "dead_time = \"6s\"\n");
  EXPECT_EQ(refusal({"--config", path}), "");
}

TEST_F(ConfigFileTest, TokensFromTheFileAndTheTokenFileServeOffLoopback) {
  const std::string token = (folder_ / "dashboard.token").string();
  // Shared start of the files below. These are top-level keys, so the [[token]] tables are
  // appended after them.
  const std::string off = "listen = \"0.0.0.0:0\"\ninsecure_http = true\n";
  // Without a token, as without a file.
  EXPECT_EQ(refusal({"--config", write("none.toml", off)})
                .rfind("--listen 0.0.0.0 is not a "
                       "loopback address: a "
                       "--token-file is required",
                       0),
            0u);
  DaemonOptions options;
  EXPECT_EQ(refusal({"--config", write("file.toml", off + "[[token]]\nname = \"panel\"\nfile = "
                                                          "\"dashboard.token\"\n")},
                    &options),
            "");
  // The file's token alone lifts the demand for a --token-file made above.
  ASSERT_EQ(options.tokens.size(), 1u);
  // --token-file is the operate token named default, beside the file's.
  ASSERT_EQ(refusal({"--config",
                     write("both.toml", off + "[[token]]\nname = \"panel\"\nfile = "
                                              "\"dashboard.token\"\nrole = \"read\"\n"),
                     "--token-file", token},
                    &options),
            "");
  // refusal() replaces the whole object, so these two tokens come from the second reading and none
  // is left over from the first.
  ASSERT_EQ(options.tokens.size(), 2u);
  // The command line's token comes first and the file's follow; the checks by index depend on that
  // order.
  EXPECT_EQ(options.tokens[0].name, "default");
  EXPECT_EQ(options.tokens[0].file, token);
  EXPECT_EQ(options.tokens[0].role, Role::operate);
  // The path is kept in tokenFile too, besides its entry in the list.
  EXPECT_EQ(options.tokenFile, token);
  EXPECT_EQ(options.tokens[1].name, "panel");
}

}  // namespace
}  // namespace mirdane::daemon
