// The built `mirdane` program through the real libmirdane.so on faked boards: run as a child of
// this process, which holds the testbed and the boards' simulators. A faked board keeps its
// outputs from one run to the next, as a real one does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "child_program.h"
#include "fake_board.h"

namespace {

using fake_hid::ChildOptions;
using fake_hid::ChildResult;
using fake_hid::DeviceSpec;
using fake_hid::FakeBoard;
using Bytes = std::vector<std::uint8_t>;
using States = std::array<std::uint8_t, 9>;

DeviceSpec board(unsigned node, std::uint16_t product) {
  DeviceSpec spec;
  spec.node = node;
  spec.product = product;
  return spec;
}

DeviceSpec foreignDevice(unsigned node) {
  DeviceSpec spec = board(node, 0x1A21);  // a board's product number, another vendor's
  spec.vendor = 0x046D;
  return spec;
}

// A 65-byte request: `head` first, then filler 0xFF.
Bytes request(const Bytes& head) {
  Bytes bytes(fake_hid::kRequestBytes, 0xFF);
  std::copy(head.begin(), head.end(), bytes.begin());
  return bytes;
}

const Bytes kProbe = request({0x00, 0x31});

// "mirdane <words>"; without `options` as root, which may open every node.
ChildResult mirdane(const std::vector<std::string>& words, const ChildOptions& options = {}) {
  std::vector<std::string> arguments = {MIRDANE_PROGRAM};
  arguments.insert(arguments.end(), words.begin(), words.end());
  return fake_hid::runChild(arguments, options);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Every run closes what it opened: no node is left open once the program has ended.
void expectNoClient(const std::vector<const FakeBoard*>& boards) {
  for (const FakeBoard* each : boards) EXPECT_FALSE(each->hasClient()) << each->devicePath();
}

TEST(ProgramOnFakeBoards, ListShowsBothBoardsWithTheirNodes) {
  const FakeBoard five(board(40, 0x1A21), 5);
  const FakeBoard nine(board(41, 0x1A37), 9);
  const FakeBoard foreign(foreignDevice(42), 5);

  const ChildResult text = mirdane({"list"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out,
            "board 0:1  5 outputs  /dev/hidraw40\n"
            "board 1:3  9 outputs  /dev/hidraw41\n"
            "2 boards present\n");
  EXPECT_EQ(text.err, "");

  const ChildResult json = mirdane({"--json", "list"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            R"({"ok":true,"status":0,"actions":[{"action":"list","present":2,"boards":[)"
            R"({"board":"0:1","series":0,"number":1,"outputs":5,"path":"/dev/hidraw40"},)"
            R"({"board":"1:3","series":1,"number":3,"outputs":9,"path":"/dev/hidraw41"}]}]})"
            "\n");
  EXPECT_EQ(five.requests(), (std::vector<Bytes>{kProbe, kProbe}));
  EXPECT_TRUE(foreign.requests().empty());
  expectNoClient({&five, &nine, &foreign});
}

// Which of two boards at one product identifier answered, the five functions do not say: the
// board is listed without a path rather than with one that may be the other board's.
TEST(ProgramOnFakeBoards, TwoBoardsAtOneProductIdentifierAreListedWithoutAPath) {
  const FakeBoard first(board(43, 0x1A21), 5);
  const FakeBoard second(board(44, 0x1A21), 5);
  const FakeBoard other(board(45, 0x1A32), 5);
  const ChildResult r = mirdane({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "board 0:1  5 outputs\n"
            "board 0:2  5 outputs  /dev/hidraw45\n"
            "2 boards present\n");
  expectNoClient({&first, &second, &other});
}

// Runs one after another on the same two boards: the exact reports of each run, what it printed,
// and what the boards hold afterwards.
TEST(ProgramOnFakeBoards, GetAndSetWithExactResults) {
  FakeBoard five(board(46, 0x1A21), 5);
  FakeBoard nine(board(47, 0x1A37), 9);
  nine.setStates({1, 0, 0x7F, 0, 0, 0, 0, 0, 0});
  const struct {
    std::vector<std::string> words;
    const char* shown;
    States fiveAfter;
    States nineAfter;
    std::vector<Bytes> fiveRequests;  // those of this run
    std::vector<Bytes> nineRequests;
  } cases[] = {
      {{"get", "1:3"},
       "board 1:3 (9 outputs): 1=on 2=off 3=0x7f 4=off 5=off 6=off 7=off 8=off 9=off\n",
       {},
       {1, 0, 0x7F, 0, 0, 0, 0, 0, 0},
       {},
       {kProbe, request({0x00, 0x31, 0x09})}},
      {{"set", "0:1", "3", "on"},
       "board 0:1: output 3 on\n",
       {0, 0, 1, 0, 0},
       {1, 0, 0x7F, 0, 0, 0, 0, 0, 0},
       {kProbe, request({0x00, 0x33, 0x02, 0x01})},
       {}},
      {{"set", "1:3", "9", "on", "set", "1:3", "1", "off", "get", "1:3", "get", "0:1"},
       "board 1:3: output 9 on\n"
       "board 1:3: output 1 off\n"
       "board 1:3 (9 outputs): 1=off 2=off 3=0x7f 4=off 5=off 6=off 7=off 8=off 9=on\n"
       "board 0:1 (5 outputs): 1=off 2=off 3=on 4=off 5=off\n",
       {0, 0, 1, 0, 0},
       {0, 0, 0x7F, 0, 0, 0, 0, 0, 1},
       {kProbe, request({0x00, 0x31, 0x05})},
       {kProbe, request({0x00, 0x33, 0x08, 0x01}), request({0x00, 0x33, 0x00, 0x00}),
        request({0x00, 0x31, 0x09})}},
      {{"set-all", "0:1", "1", "0", "1", "0", "1"},
       "board 0:1: 1=on 2=off 3=on 4=off 5=on\n",
       {1, 0, 1, 0, 1},
       {0, 0, 0x7F, 0, 0, 0, 0, 0, 1},
       {kProbe, request({0x00, 0x32, 0x05, 1, 0, 1, 0, 1})},
       {}},
  };
  for (const auto& c : cases) {
    const std::string run = ::testing::PrintToString(c.words);
    const std::size_t fiveBefore = five.requests().size();
    const std::size_t nineBefore = nine.requests().size();
    const ChildResult r = mirdane(c.words);
    EXPECT_EQ(r.status, 0) << run << "\n" << r.err;
    EXPECT_EQ(r.out, c.shown) << run;
    EXPECT_EQ(r.err, "") << run;
    EXPECT_EQ(five.states(), c.fiveAfter) << run;
    EXPECT_EQ(nine.states(), c.nineAfter) << run;
    const auto sinceRun = [](const std::vector<Bytes>& all, std::size_t before) {
      return std::vector<Bytes>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    };
    EXPECT_EQ(sinceRun(five.requests(), fiveBefore), c.fiveRequests) << run;
    EXPECT_EQ(sinceRun(nine.requests(), nineBefore), c.nineRequests) << run;
  }
  expectNoClient({&five, &nine});
}

// A foreign HID device is no board: nothing is listed and no advice given.
TEST(ProgramOnFakeBoards, NoBoardsIsSaidPlainly) {
  const FakeBoard foreign(foreignDevice(50), 5);
  const ChildResult text = mirdane({"list"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "no boards present\n");
  EXPECT_EQ(text.err, "");

  const ChildResult json = mirdane({"--json", "list"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            R"({"ok":true,"status":0,"actions":[{"action":"list","present":0,"boards":[]}]})"
            "\n");

  const ChildResult get = mirdane({"get", "0:1"});
  EXPECT_EQ(get.status, 1);
  EXPECT_EQ(get.out, "");
  EXPECT_EQ(get.err, "board 0:1 is not present or does not answer\n");
  EXPECT_TRUE(foreign.requests().empty());
}

// A board whose node this user may not open: the program names the node, the rule file and how
// to install it. Once a second board of that product is one the user may open, it is listed at
// that node, the only one the library could have opened.
TEST(ProgramOnFakeBoards, ANodeTheUserMayNotOpenIsNamedWithTheRuleThatOpensIt) {
  ASSERT_EQ(geteuid(), 0u) << "the test gives up root to be refused";
  FakeBoard refused(board(48, 0x1A21), 5);
  refused.restrictNodeToRoot();
  fake_hid::shareTestbedWithOtherUsers();
  ChildOptions nobody;
  nobody.asNobody = true;
  const std::string advice =
      "mirdane: /dev/hidraw48 is a relay board that this user may not open.\n";
  const char* const install =
      "sudo cp packaging/linux/70-mirdane.rules /etc/udev/rules.d/ && sudo udevadm control "
      "--reload && sudo udevadm trigger\n";

  const ChildResult get = mirdane({"get", "0:1"}, nobody);
  EXPECT_EQ(get.status, 1);
  EXPECT_EQ(get.out, "");
  EXPECT_EQ(get.err.rfind(advice, 0), 0u) << get.err;
  EXPECT_EQ(occurrences(get.err, "packaging/linux/70-mirdane.rules"), 2u) << get.err;
  EXPECT_EQ(occurrences(get.err, install), 1u) << get.err;
  EXPECT_EQ(occurrences(get.err, "board 0:1 is not present or does not answer\n"), 1u) << get.err;

  const ChildResult list = mirdane({"list"}, nobody);
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "no boards present\n");
  EXPECT_EQ(occurrences(list.err, advice), 1u) << list.err;  // once, for ten boards not found
  EXPECT_EQ(occurrences(list.err, install), 1u) << list.err;
  EXPECT_TRUE(refused.requests().empty());

  FakeBoard allowed(board(49, 0x1A21), 5);
  allowed.openNodeToEveryone();
  fake_hid::shareTestbedWithOtherUsers();  // the new board's sysfs tree too
  const ChildResult listed = mirdane({"list"}, nobody);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "board 0:1  5 outputs  /dev/hidraw49\n1 board present\n");
  EXPECT_EQ(occurrences(listed.err, advice), 1u) << listed.err;
  EXPECT_TRUE(refused.requests().empty());
  EXPECT_EQ(allowed.requests(), (std::vector<Bytes>{kProbe}));
}

// Whatever ends a pulse that can be caught, a signal or standard output that cannot be written,
// output 3 is switched off before the program exits, and the exit status says what ended it.
TEST(ProgramOnFakeBoards, APulseEndedEarlySwitchesItsOutputOff) {
  FakeBoard five(board(51, 0x1A21), 5);
  const Bytes on = request({0x00, 0x33, 0x02, 0x01});
  const Bytes off = request({0x00, 0x33, 0x02, 0x00});
  const auto outputThreeIsOn = [&five] { return five.states()[2] == 1; };
  enum class Output { kCaptured, kClosedPipe, kFull };
  const struct {
    const char* name;
    int signal;  // sent once output 3 is on; 0: none
    Output output;
    bool pipeSignalIgnored;  // as the program's starter left it
    int status;
  } cases[] = {
      {"SIGHUP", SIGHUP, Output::kCaptured, false, 129},
      {"SIGINT", SIGINT, Output::kCaptured, false, 130},
      {"SIGQUIT", SIGQUIT, Output::kCaptured, false, 131},
      {"SIGPIPE", SIGPIPE, Output::kCaptured, false, 141},
      {"SIGTERM", SIGTERM, Output::kCaptured, false, 143},
      {"a closed pipe", 0, Output::kClosedPipe, false, 141},
      {"a closed pipe, SIGPIPE ignored", 0, Output::kClosedPipe, true, 3},
      {"/dev/full", 0, Output::kFull, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = five.requests().size();
    ChildOptions options;
    if (c.output == Output::kClosedPipe) {
      int ends[2];
      ASSERT_EQ(pipe(ends), 0);
      close(ends[0]);  // the reader is gone before the program writes
      options.standardOutput = ends[1];
    } else if (c.output == Output::kFull) {
      options.standardOutput = open("/dev/full", O_WRONLY | O_CLOEXEC);
      ASSERT_GE(options.standardOutput, 0);
    }
    bool sawOn = false;
    if (c.signal != 0) {
      options.whileRunning = [&](pid_t child) {
        sawOn = FakeBoard::waitFor(outputThreeIsOn, std::chrono::minutes(1));
        kill(child, c.signal);
      };
    }
    const std::string words = " pulse 0:1 3 60min get 0:1";
    const ChildResult r =
        c.pipeSignalIgnored
            ? fake_hid::runChild(
                  {"/bin/sh", "-c", "trap '' PIPE; exec \"$0\"" + words, MIRDANE_PROGRAM}, options)
            : mirdane({"pulse", "0:1", "3", "60min", "get", "0:1"}, options);
    if (options.standardOutput >= 0) close(options.standardOutput);
    EXPECT_EQ(sawOn, c.signal != 0);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(five.states(), States{}) << "output 3 left on";
    const std::vector<Bytes> all = five.requests();
    EXPECT_EQ(std::vector<Bytes>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
              (std::vector<Bytes>{kProbe, on, off}));
    // A signal interrupted the pulse; a failed write (with SIGPIPE ignored, or to a full disk)
    // ended the run itself.
    EXPECT_EQ(occurrences(r.err, c.status == 3 ? "ended during 'pulse 0:1 3 60min' since standard "
                                                 "output could not be written\n"
                                               : "interrupted during 'pulse 0:1 3 60min'\n"),
              1u)
        << r.err;
    EXPECT_EQ(occurrences(r.err, "stopped: 1 action was not run\n"), 1u) << r.err;
    if (c.output != Output::kCaptured) {
      EXPECT_EQ(occurrences(r.err, "mirdane: standard output could not be written: "), 1u) << r.err;
    }
  }
  expectNoClient({&five});
}

// Started with standard output closed, the program must not write its lines into the board's
// node, which would otherwise get the lowest free descriptor, number 1.
TEST(ProgramOnFakeBoards, AClosedStandardOutputIsAnErrorAndNeverABoardsNode) {
  FakeBoard five(board(52, 0x1A21), 5);
  const ChildResult r = fake_hid::runChild(
      {"/bin/sh", "-c", "exec \"$0\" get 0:1 set 0:1 2 on >&-", MIRDANE_PROGRAM});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.err,
            "mirdane: standard output could not be written: Bad file descriptor\n"
            "ended after 'get 0:1' since standard output could not be written\n"
            "stopped: 1 action was not run\n");
  EXPECT_EQ(five.requests(), (std::vector<Bytes>{kProbe, request({0x00, 0x31, 0x05})}));
  EXPECT_EQ(five.states(), (States{}));
  expectNoClient({&five});
}

}  // namespace
