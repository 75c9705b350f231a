// The program's actions against simulated boards, through the five functions of the simulated
// library linked in.
#include "board_session.h"

#include <gtest/gtest.h>

#include <sstream>

#include "argument_values.h"
#include "cli_test_support.h"
#include "exchange_trace.h"
#include "simulated_machine.h"
#include "standard_output.h"

namespace mirdane::cli {
namespace {

// Waits that return at once, each recorded with the board's state at that moment; interrupted
// on request.
class ScriptedInterruption : public Interruption {
 public:
  // The duration is recorded first, so a wait that is cut short still counts. After an earlier end
  // it returns false without calling onWait. onWait may itself set `status`; this wait then still
  // returns true, as one that ran its full time, and the run finds the status afterwards.
  bool wait(std::chrono::milliseconds duration) override {
    waits.push_back(duration);
    if (status != 0) return false;
    if (onWait) onWait();
    if (interruptNextWait) status = 130;
    return !interruptNextWait;
  }
  int exitStatus() const override { return status; }
  // The first status stays: a later end does not replace it.
  void end(int exitStatus) override {
    if (status == 0) status = exitStatus;
  }

  // Not cleared by wait, but the status it leads to makes every later wait return false as well.
  bool interruptNextWait = false;
  int status = 0;
  // Runs between a pulse's on and its off, so a test can look at the board or change its behaviour
  // at that moment. May be left empty.
  std::function<void()> onWait;
  std::vector<std::chrono::milliseconds> waits;
};

// The streams, the interruption and the count of absent boards last for the whole test, so a test
// that calls run more than once clears the streams it wants to compare afresh.
class BoardSessionTest : public testing::DemoBoardsTest {
 protected:
  // Runs "mirdane <words>" as the program does; the results land in out_ and err_.
  // The paths come from the simulated library's observer unless `hooks` says otherwise.
  int run(const std::string& words, bool json = false, SessionHooks hooks = {}) {
    const std::unique_ptr<ActionResults> results =
        json ? jsonResults(out_, err_) : textResults(out_, err_);
    ExchangeTrace trace(library_, nullptr);
    if (!hooks.boardPath) {
      // The hook keeps a reference to `trace`, which lives until runActions has returned. `hooks`
      // is this call's own copy, so the caller's hooks stay as they were.
      hooks.boardPath = [&trace](const BoardAddress&) { return trace.lastAnswerPath(); };
    }
    // Set on every call, replacing one given by the caller, so absentBoards_ counts for every run
    // made through here.
    hooks.boardAbsent = [this] { ++absentBoards_; };
    return runActions(testing::actionsFrom(words), library_, *results, interruption_, hooks);
  }

  // The path a board answered on, as the simulator records it.
  static std::u16string pathOf(std::int32_t series, std::int32_t boardNumber) {
    // Opens the board for real, so it must be present at this point: a test that removes a board
    // takes its path first. The exchanges made here join the simulator's record.
    MirdaneHandle handle = openMirdane(nullptr, series, boardNumber);
    EXPECT_NE(handle, nullptr);
    const std::u16string path = sim::exchanges().back().path;
    closeMirdane(handle, series, boardNumber);
    return path;
  }

  // A difference of two running totals: a channel that was opened and closed again, as by pathOf,
  // cancels out.
  static int channelsLeftOpen() {
    const sim::Counters c = sim::counters();
    return c.channelsOpened - c.channelsClosed;
  }

  // The "write one" requests the boards received, as "output state" pairs (output from 1).
  static std::vector<std::string> writeOnes() {
    std::vector<std::string> writes;
    for (const sim::Exchange& e : sim::exchanges()) {
      // Byte 1 is the command, byte 2 the output counted from 0 and byte 3 the state. Bytes 0x33,
      // 6, 1 become "7 1". The whole record is searched, so writes from earlier runs in the same
      // test are included.
      if (e.request[1] == 0x33)
        writes.push_back(std::to_string(e.request[2] + 1) + " " + std::to_string(e.request[3]));
    }
    return writes;
  }

  ScriptedInterruption interruption_;
  int absentBoards_ = 0;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(BoardSessionTest, WhatIsWrittenReadsBack) {
  const struct {
    const char* words;
    const char* shown;  // the last line printed
  } cases[] = {
      {"set 0:1 3 on get 0:1", "board 0:1 (5 outputs): 1=off 2=off 3=on 4=off 5=off"},
      {"set 1:5 9 on set 1:5 1 1 set 1:5 9 off get 1:5",
       "board 1:5 (9 outputs): 1=on 2=off 3=off 4=off 5=off 6=off 7=off 8=off 9=off"},
      {"set-all 1:2 1 0 1 0 1 0 1 0 1 get 1:2",
       "board 1:2 (9 outputs): 1=on 2=off 3=on 4=off 5=on 6=off 7=on 8=off 9=on"},
      {"set-all 0:4 on on off off on set 0:4 1 off get 0:4",
       "board 0:4 (5 outputs): 1=off 2=on 3=off 4=off 5=on"},
      {"toggle 0:2 4 get 0:2", "board 0:2 (5 outputs): 1=off 2=off 3=off 4=on 5=off"},
      {"set 1:1 9 on toggle 1:1 9 toggle 1:1 8 get 1:1",
       "board 1:1 (9 outputs): 1=off 2=off 3=off 4=off 5=off 6=off 7=off 8=on 9=off"},
      {"set 0:3 2 on pulse 0:3 5 2s get 0:3",
       "board 0:3 (5 outputs): 1=off 2=on 3=off 4=off 5=off"},
  };
  for (const auto& c : cases) {
    // Repeats the fixture's teardown and setup by hand, so that each row starts as a test of its
    // own would. The output stream is a member of this class and has to be cleared separately.
    TearDown();
    SetUp();
    out_.str("");
    EXPECT_EQ(run(c.words), 0) << c.words << "\n" << err_.str();
    const std::string out = out_.str();
    // The search starts before the final newline and so finds the one that ends the previous line:
    // in "a\nb\n" it starts at index 2, finds index 1 and leaves "b\n". With one line nothing is
    // found and the whole text is taken. On empty output the subtraction wraps round, which also
    // finds nothing.
    const std::size_t lastLine = out.rfind('\n', out.size() - 2);
    EXPECT_EQ(out.substr(lastLine == std::string::npos ? 0 : lastLine + 1),
              c.shown + std::string("\n"))
        << c.words;
  }
}

TEST_F(BoardSessionTest, WritesReachTheBoardAndAreConfirmed) {
  EXPECT_EQ(run("set 0:2 4 on set-all 1:3 0 1 0 0 0 0 0 0 1 toggle 0:2 1 toggle 0:2 4"), 0)
      << err_.str();
  EXPECT_EQ(out_.str(),
            "board 0:2: output 4 on\n"
            "board 1:3: 1=off 2=on 3=off 4=off 5=off 6=off 7=off 8=off 9=on\n"
            "board 0:2: output 1 on\n"
            "board 0:2: output 4 off\n");
  // The states come from the simulator, not from the program's own output, so a line printed
  // without a write behind it would be caught. Output 4 of board 0:2 was set on and then toggled
  // off, which leaves output 1 alone on.
  EXPECT_EQ(sim::boardState(pathOf(0, 2)), (std::vector<std::uint8_t>{1, 0, 0, 0, 0}));
  EXPECT_EQ(sim::boardState(pathOf(1, 3)), (std::vector<std::uint8_t>{0, 1, 0, 0, 0, 0, 0, 0, 1}));
}

TEST_F(BoardSessionTest, ToggleTreatsTheBoardsOwnStateBytesAsOn) {
  // Any byte other than 0 counts as on. A toggle that compared the byte with 1 would take 0x7f for
  // off and write 1.
  sim::setBoardState(pathOf(0, 1), {0x7f, 0, 0, 0, 0});
  EXPECT_EQ(run("toggle 0:1 1"), 0) << err_.str();
  EXPECT_EQ(out_.str(), "board 0:1: output 1 off\n");
  EXPECT_EQ(sim::boardState(pathOf(0, 1))[0], 0);
}

TEST_F(BoardSessionTest, APulseSwitchesOnWaitsThenSwitchesOff) {
  const std::u16string path = pathOf(1, 2);
  std::vector<std::uint8_t> duringWait;
  // The one moment at which output 7 must be on. The path was fetched before the run, so this
  // reads the simulator's state without opening the board a second time.
  interruption_.onWait = [&] { duringWait = sim::boardState(path); };
  EXPECT_EQ(run("pulse 1:2 7 1500ms"), 0) << err_.str();
  EXPECT_EQ(interruption_.waits,
            (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1500)}));
  EXPECT_EQ(duringWait, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(sim::boardState(path), std::vector<std::uint8_t>(9, 0));
  EXPECT_EQ(out_.str(),
            "board 1:2: output 7 on for 1500ms\n"
            "board 1:2: output 7 off\n");
  EXPECT_EQ(writeOnes(), (std::vector<std::string>{"7 1", "7 0"}));
  EXPECT_EQ(channelsLeftOpen(), 0);
}

TEST_F(BoardSessionTest, AnInterruptedPulseStillSwitchesOffAndStopsTheRun) {
  interruption_.interruptNextWait = true;
  EXPECT_EQ(run("pulse 0:4 2 60min set 0:4 1 on"), 130);
  EXPECT_EQ(out_.str(),
            "board 0:4: output 2 on for 60min\n"
            "board 0:4: output 2 off (interrupted)\n");
  EXPECT_EQ(err_.str(),
            "interrupted during 'pulse 0:4 2 60min'\n"
            "stopped: 1 action was not run\n");
  // The off is sent although the wait was cut short, and no "1 1" follows, since the set after the
  // pulse is not run.
  EXPECT_EQ(writeOnes(), (std::vector<std::string>{"2 1", "2 0"}));
  EXPECT_EQ(sim::boardState(pathOf(0, 4)), std::vector<std::uint8_t>(5, 0));
  EXPECT_EQ(channelsLeftOpen(), 0);
}

// Standard output that cannot be written ends the run as an interruption does, and the lines
// after the one that names the failed write say so: a pulse's "on" line fails, so its wait ends
// at once and the output is switched off; a failed line after any other action stops the run
// there.
TEST_F(BoardSessionTest, AFailedWriteToStandardOutputEndsTheRunAtOnce) {
  const struct {
    const char* words;
    std::vector<std::string> writes;
    const char* ended;
  } cases[] = {
      {"pulse 0:4 2 60min set 0:4 1 on",
       {"2 1", "2 0"},
       "ended during 'pulse 0:4 2 60min' since standard output could not be written\n"
       "stopped: 1 action was not run\n"},
      {"set 0:3 3 on set 0:3 1 on get 0:3",
       {"3 1"},
       "ended after 'set 0:3 3 on' since standard output could not be written\n"
       "stopped: 2 actions were not run\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    // The record still holds the writes of the row before, so this row's own begin at the count
    // taken here.
    const auto before = static_cast<std::ptrdiff_t>(writeOnes().size());
    // Each row needs its own interruption and streams: an ended status is kept, and so is the bad
    // state of a stream.
    ScriptedInterruption interruption;
    std::ostringstream out;
    std::ostringstream err;
    // With badbit set, every write to the stream fails from the first one on.
    out.setstate(std::ios::badbit);
    // The check reports the failed write by ending the interruption. The pulse's next wait then
    // returns false at once, and a run without a wait stops before its next action.
    OutputCheck check(out, err, [&interruption] { interruption.end(kExitOutputFailed); });
    const std::unique_ptr<ActionResults> results = textResults(out, err, &check);
    EXPECT_EQ(runActions(testing::actionsFrom(c.words), library_, *results, interruption),
              kExitOutputFailed);
    const std::vector<std::string> writes = writeOnes();
    EXPECT_EQ(std::vector<std::string>(writes.begin() + before, writes.end()), c.writes);
    const std::string text = err.str();
    EXPECT_EQ(text.rfind("mirdane: standard output could not be written", 0), 0u) << text;
    // The first line is compared by its beginning alone; everything after its newline must match
    // in full.
    EXPECT_EQ(text.substr(text.find('\n') + 1), c.ended);
    EXPECT_EQ(channelsLeftOpen(), 0);
  }
}

// A run ended while a pulse's board was being opened does not switch the output on at all.
TEST_F(BoardSessionTest, APulseAfterTheRunWasEndedIsNotBegun) {
  const struct {
    int status;
    const char* ended;
  } cases[] = {
      {143, "interrupted before 'pulse 0:2 3 1s'\n"},
      {kExitOutputFailed,
       "ended before 'pulse 0:2 3 1s' since standard output could not be written\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ScriptedInterruption interruption;
    // Ended before the run starts, which to the pulse looks the same as an end that came while its
    // board was being opened.
    interruption.end(c.status);
    std::ostringstream out;
    std::ostringstream err;
    const std::unique_ptr<ActionResults> results = textResults(out, err);
    EXPECT_EQ(runActions(testing::actionsFrom("pulse 0:2 3 1s"), library_, *results, interruption),
              c.status);
    // Neither an on nor an off: an output that was never switched on needs no switching off.
    EXPECT_TRUE(writeOnes().empty());
    EXPECT_EQ(err.str(), c.ended);
  }
}

TEST_F(BoardSessionTest, AnInterruptionBetweenActionsStopsTheRest) {
  // The interruption arrives as the pulse's wait ends on its own; the pulse is complete, and the
  // run stops before the next action.
  interruption_.onWait = [this] { interruption_.status = 143; };
  EXPECT_EQ(run("pulse 0:1 1 1ms get 0:1 get 0:2"), 143);
  EXPECT_EQ(out_.str(),
            "board 0:1: output 1 on for 1ms\n"
            "board 0:1: output 1 off\n");
  EXPECT_EQ(err_.str(),
            "interrupted after 'pulse 0:1 1 1ms'\n"
            "stopped: 2 actions were not run\n");
  EXPECT_EQ(channelsLeftOpen(), 0);
}

TEST_F(BoardSessionTest, APulseWhoseOffIsRefusedSaysTheOutputMayStillBeOn) {
  const std::u16string path = pathOf(0, 5);
  sim::BoardBehaviour refusing;
  refusing.status = 1;
  // The board begins to refuse during the wait, so the on has succeeded and the off is the first
  // command to fail.
  interruption_.onWait = [&] { sim::setBehaviour(path, refusing); };
  EXPECT_EQ(run("pulse 0:5 3 10ms"), kExitBoardFailure);
  // No "off" line may appear, since the board did not confirm the off.
  EXPECT_EQ(out_.str(), "board 0:5: output 3 on for 10ms\n");
  EXPECT_EQ(err_.str(),
            "board 0:5 refused the command 'pulse 0:5 3 10ms' (or did not answer): output 3 may "
            "still be on\n");
}

TEST_F(BoardSessionTest, APulseWhoseOnIsRefusedDoesNotWait) {
  sim::BoardBehaviour refusing;
  refusing.status = 1;
  sim::setBehaviour(pathOf(1, 1), refusing);
  EXPECT_EQ(run("pulse 1:1 3 10s"), kExitBoardFailure);
  EXPECT_TRUE(interruption_.waits.empty());
  EXPECT_EQ(out_.str(), "");
  // Unlike a refused off after a good on, this message does not warn that the output may still be
  // on.
  EXPECT_EQ(err_.str(), "board 1:1 refused the command 'pulse 1:1 3 10s' (or did not answer)\n");
  // Off follows the on that got no good answer, in case the board switched anyway.
  EXPECT_EQ(writeOnes(), (std::vector<std::string>{"3 1", "3 0"}));
}

TEST_F(BoardSessionTest, ListShowsEveryBoardWithItsPathAndClosesThem) {
  EXPECT_EQ(run("list"), 0) << err_.str();
  // Each board at the path the simulator put it, not the path the program was told.
  std::string expected =
      "board 0:1  5 outputs  \\\\?\\hid#vid_6b4d&pid_1a21#sim&0&1#"
      "{4d1e55b2-f16f-11cf-88cb-001111000030}\n";
  for (std::int32_t series = 0; series <= 1; ++series) {
    // Board 0:1 is already written out above as a literal, so series 0 starts at 2. That literal
    // pins the form of a path, which the helper used for the other nine would change on both sides
    // of the comparison.
    for (std::int32_t board = series == 0 ? 2 : 1; board <= 5; ++board) {
      expected += "board " + std::to_string(series) + ":" + std::to_string(board) + "  " +
                  (series == 0 ? "5" : "9") + " outputs  " +
                  text::toUtf8(sim::demoBoardPath(series, board)) + "\n";
    }
  }
  expected += "10 boards present\n";
  EXPECT_EQ(out_.str(), expected);
  EXPECT_EQ(channelsLeftOpen(), 0);
  EXPECT_EQ(absentBoards_, 0);
}

// The path is asked for by the board that answered, and left out where none is known.
TEST_F(BoardSessionTest, ListShowsThePathFoundForEachBoardThatAnswered) {
  sim::removeInterface(sim::demoBoardPath(0, 2));
  std::vector<std::string> asked;
  SessionHooks hooks;
  hooks.boardPath = [&asked](const BoardAddress& board) {
    asked.push_back(addressText(board));
    // Series 0 gets an empty path, which must leave out the path together with the two spaces
    // before it.
    return board.series == 1 ? "/dev/hidraw" + std::to_string(board.boardNumber) : "";
  };
  EXPECT_EQ(run("list", false, hooks), 0) << err_.str();
  // The removed board 0:2 is not asked for, and the others come in listing order.
  EXPECT_EQ(asked, (std::vector<std::string>{"0:1", "0:3", "0:4", "0:5", "1:1", "1:2", "1:3", "1:4",
                                             "1:5"}));
  EXPECT_NE(out_.str().find("board 0:5  5 outputs\nboard 1:1  9 outputs  /dev/hidraw1\n"),
            std::string::npos)
      << out_.str();
  EXPECT_NE(out_.str().find("board 1:5  9 outputs  /dev/hidraw5\n9 boards present\n"),
            std::string::npos)
      << out_.str();
}

TEST_F(BoardSessionTest, ListCountsABoardThatWouldNotCloseAsAFailure) {
  // Board 0:3 is closed behind the program's back between its open and list's close of it.
  const std::u16string victim = sim::demoBoardPath(0, 3);
  SessionHooks hooks;
  hooks.boardPath = [&victim](const BoardAddress&) {
    // The hook is called once a board has answered and before list closes it. The last exchange
    // tells which board that is. Closing the handle held in the slot for 0:3 leaves list with a
    // handle that is no longer open, so its own close fails.
    if (sim::exchanges().back().path == victim) closeMirdane(slotAt(0, 3).channel.handle, 0, 3);
    return std::string();
  };
  EXPECT_EQ(run("list", false, hooks), kExitBoardFailure);
  EXPECT_EQ(err_.str(), "board 0:3 could not be closed\n");
  // The board did answer, so it still counts as present although its close failed.
  EXPECT_NE(out_.str().find("10 boards present\n"), std::string::npos);
  EXPECT_EQ(channelsLeftOpen(), 0);
}

TEST_F(BoardSessionTest, ListLeavesABoardOpenedEarlierOpen) {
  const std::unique_ptr<ActionResults> results = textResults(out_, err_);
  // The session is driven action by action instead of through run, so that open channels can be
  // counted in between.
  BoardSession session(library_, *results, interruption_);
  ASSERT_TRUE(session.run(testing::actionsFrom("set 0:1 2 on")[0]));
  ASSERT_EQ(channelsLeftOpen(), 1);
  ASSERT_TRUE(session.run(testing::actionsFrom("list")[0]));
  // List has opened and closed the other boards, but the channel that the set opened must survive,
  // or the get below would have to open it again.
  EXPECT_EQ(channelsLeftOpen(), 1);
  EXPECT_TRUE(session.run(testing::actionsFrom("get 0:1")[0])) << err_.str();
  EXPECT_TRUE(session.closeAll());
  EXPECT_EQ(channelsLeftOpen(), 0);
  EXPECT_NE(out_.str().find("board 0:1 (5 outputs): 1=off 2=on"), std::string::npos);
}

TEST_F(BoardSessionTest, ABoardOpensOnceForAllItsActions) {
  EXPECT_EQ(run("set 1:1 1 on set 1:1 2 on get 1:1 toggle 1:1 3 pulse 1:1 4 1ms get 1:1"), 0)
      << err_.str();
  int opens = 0;
  // The comparison adds 1 for each logged call whose text begins with "openChannel" and 0 for any
  // other.
  for (const std::string& call : sim::callLog()) opens += call.rfind("openChannel", 0) == 0;
  // One probe channel and the board's own.
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(channelsLeftOpen(), 0);
}

TEST_F(BoardSessionTest, AnAbsentBoardIsReportedAndStopsTheRun) {
  // The argument is worked out first, so the board is opened for its path while it is still there.
  sim::removeInterface(pathOf(1, 3));
  EXPECT_EQ(run("set 0:1 1 on get 1:3 set 0:1 2 on"), kExitBoardFailure);
  EXPECT_EQ(err_.str(),
            "board 1:3 is not present or does not answer\n"
            "stopped: 1 action was not run\n");
  // What was done before the failure stands and stays reported; the set after it leaves no line.
  EXPECT_EQ(out_.str(), "board 0:1: output 1 on\n");
  EXPECT_EQ(channelsLeftOpen(), 0);
  EXPECT_EQ(absentBoards_, 1);
}

TEST_F(BoardSessionTest, ListSkipsAnAbsentBoard) {
  sim::removeInterface(pathOf(0, 5));
  EXPECT_EQ(run("list"), 0);
  EXPECT_EQ(out_.str().find("board 0:5"), std::string::npos);
  EXPECT_NE(out_.str().find("9 boards present\n"), std::string::npos);
  // For list an absent board is no failure and the status stays 0, yet the hook is still called
  // for it.
  EXPECT_EQ(absentBoards_, 1);
}

TEST_F(BoardSessionTest, ARefusingBoardIsReported) {
  sim::BoardBehaviour refusing;
  refusing.status = 1;
  // Stays in force for all rows. Board 0:2 in the second row answers normally, but is not reached.
  sim::setBehaviour(pathOf(0, 1), refusing);
  const struct {
    const char* words;
    const char* message;
  } cases[] = {
      {"set 0:1 3 on", "board 0:1 refused the command 'set 0:1 3 on' (or did not answer)\n"},
      {"set-all 0:1 1 1 1 1 1 get 0:2",
       "board 0:1 refused the command 'set-all 0:1 1 1 1 1 1' (or did not answer)\n"
       "stopped: 1 action was not run\n"},
      {"toggle 0:1 2", "board 0:1 refused the command 'toggle 0:1 2' (or did not answer)\n"},
  };
  for (const auto& c : cases) {
    err_.str("");
    EXPECT_EQ(run(c.words), kExitBoardFailure) << c.words;
    EXPECT_EQ(err_.str(), c.message);
    EXPECT_EQ(channelsLeftOpen(), 0);
  }
  // out_ is not cleared between the rows, so this one check covers all three: a refused command
  // prints no result line.
  EXPECT_EQ(out_.str(), "");
}

TEST_F(BoardSessionTest, ABoardThatStopsAnsweringFailsItsRead) {
  sim::BoardBehaviour silent;
  silent.failRead = true;
  const std::u16string path = pathOf(1, 4);
  // Driving the session by hand lets the board fall silent between two actions, when it is already
  // open. The failure is then that of a command and not of an absent board.
  const std::unique_ptr<ActionResults> results = textResults(out_, err_);
  BoardSession session(library_, *results, interruption_);
  ASSERT_TRUE(session.run(testing::actionsFrom("set 1:4 1 on")[0]));
  sim::setBehaviour(path, silent);
  EXPECT_FALSE(session.run(testing::actionsFrom("get 1:4")[0]));
  // The session still takes actions after one has failed; stopping the run is left to its caller.
  EXPECT_FALSE(session.run(testing::actionsFrom("toggle 1:4 1")[0]));
  EXPECT_EQ(err_.str(),
            "board 1:4 refused the command 'get 1:4' (or did not answer)\n"
            "board 1:4 refused the command 'toggle 1:4 1' (or did not answer)\n");
}

// --json: one document per run, whatever the actions.
TEST_F(BoardSessionTest, JsonDescribesEveryActionInOneDocument) {
  sim::removeInterface(pathOf(1, 5));
  const std::u16string path01 = pathOf(0, 1);
  EXPECT_EQ(
      run("set 0:1 3 on get 0:1 toggle 1:2 9 set-all 0:2 1 0 0 0 1 pulse 0:3 1 2s list", true), 0)
      << err_.str();
  std::string boards;
  for (std::int32_t series = 0; series <= 1; ++series) {
    // Board 1:5 was removed above, so series 1 ends at 4 and nine boards remain.
    for (std::int32_t board = 1; board <= (series == 0 ? 5 : 4); ++board) {
      const std::u16string path = pathOf(series, board);
      std::string escaped;
      for (const char16_t c : path) {
        if (c == u'\\') escaped += '\\';
        escaped += static_cast<char>(c);
      }
      // The comma goes before every board but the first, so the list needs no trimming at its end.
      boards += std::string(boards.empty() ? "" : ",") + "{\"board\":\"" + std::to_string(series) +
                ":" + std::to_string(board) + "\",\"series\":" + std::to_string(series) +
                ",\"number\":" + std::to_string(board) +
                ",\"outputs\":" + (series == 0 ? "5" : "9") + ",\"path\":\"" + escaped + "\"}";
    }
  }
  EXPECT_EQ(out_.str(),
            "{\"ok\":true,\"status\":0,\"actions\":["
            "{\"action\":\"set\",\"board\":\"0:1\",\"series\":0,\"number\":1,\"outputs\":5,"
            "\"output\":3,\"state\":1},"
            "{\"action\":\"get\",\"board\":\"0:1\",\"series\":0,\"number\":1,\"outputs\":5,"
            "\"states\":[0,0,1,0,0]},"
            "{\"action\":\"toggle\",\"board\":\"1:2\",\"series\":1,\"number\":2,\"outputs\":9,"
            "\"output\":9,\"state\":1},"
            "{\"action\":\"set-all\",\"board\":\"0:2\",\"series\":0,\"number\":2,\"outputs\":5,"
            "\"states\":[1,0,0,0,1]},"
            "{\"action\":\"pulse\",\"board\":\"0:3\",\"series\":0,\"number\":3,\"outputs\":5,"
            "\"output\":1,\"milliseconds\":2000,\"interrupted\":false},"
            "{\"action\":\"list\",\"present\":9,\"boards\":[" +
                boards + "]}]}\n");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(BoardSessionTest, JsonOfAFailedRunHasTheFirstError) {
  sim::removeInterface(pathOf(0, 2));
  // Actions finished before the failure stay in the array, while the failed one and those after it
  // are missing. "error" holds the first message alone, without the "stopped" line that follows it
  // in the text output.
  const struct {
    const char* words;
    const char* document;
  } cases[] = {
      {"get 0:2",
       "{\"ok\":false,\"status\":1,\"actions\":[],\"error\":\"board 0:2 is not present or does not "
       "answer\"}\n"},
      {"get 0:1 get 0:2 get 0:3",
       "{\"ok\":false,\"status\":1,\"actions\":[{\"action\":\"get\",\"board\":\"0:1\",\"series\":0,"
       "\"number\":1,\"outputs\":5,\"states\":[0,0,0,0,0]}],"
       "\"error\":\"board 0:2 is not present or does not answer\"}\n"},
  };
  for (const auto& c : cases) {
    out_.str("");
    EXPECT_EQ(run(c.words, true), kExitBoardFailure) << c.words;
    EXPECT_EQ(out_.str(), c.document) << c.words;
  }
  // The messages are still there for the person running the program.
  EXPECT_NE(err_.str().find("board 0:2 is not present or does not answer\n"), std::string::npos);
}

TEST_F(BoardSessionTest, JsonOfAnInterruptedPulse) {
  interruption_.interruptNextWait = true;
  EXPECT_EQ(run("pulse 1:3 1 5min", true), 130);
  // An interrupted pulse is listed with "interrupted" true, unlike a refused action, because its
  // output was switched on and off. The wait is the one asked for, 5 × 60 × 1000 = 300000 ms, not
  // the time that passed.
  EXPECT_EQ(out_.str(),
            "{\"ok\":false,\"status\":130,\"actions\":[{\"action\":\"pulse\",\"board\":\"1:3\","
            "\"series\":1,"
            "\"number\":3,\"outputs\":9,\"output\":1,\"milliseconds\":300000,"
            "\"interrupted\":true}],\"error\":\"interrupted during 'pulse 1:3 1 5min'\"}\n");
}

// Text in the document (a message, a device path) is a JSON string whatever it holds, and the
// document stays UTF-8 when a path's bytes are not.
TEST(JsonResults, TextIsEscapedAndStaysUtf8) {
  // Some literals are split because a hex escape takes every hex digit that follows: "\x01d" would
  // be a single character. In the last row 0xff and 0xfe each become one U+FFFD, the bytes EF BF
  // BD.
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"say \"on\" \\ now", "\"say \\\"on\\\" \\\\ now\""},
      {"a\nb\tc\x01"
       "d\x1f",
       "\"a\\nb\\tc\\u0001d\\u001f\""},
      {"Gr\xc3\xb6\xc3\x9f"
       "e",
       "\"Gr\xc3\xb6\xc3\x9f"
       "e\""},
      {"bad \xff\xfe byte", "\"bad \xef\xbf\xbd\xef\xbf\xbd byte\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::ostringstream out;
    std::ostringstream err;
    // The same text goes in by two ways, as an error message here and as a device path below, and
    // must come out escaped alike.
    const std::unique_ptr<ActionResults> refused = jsonResults(out, err);
    refused->usageRefused(c.text);
    refused->finished(kExitUsage);
    EXPECT_EQ(out.str(), std::string("{\"ok\":false,\"status\":2,\"actions\":[],\"error\":") +
                             c.shown + "}\n");

    std::ostringstream listed;
    const std::unique_ptr<ActionResults> list = jsonResults(listed, err);
    // The calls follow the order of a real listing: each board, then the count, then the end of
    // the run, after which the document is read.
    list->boardListed(ListedBoard{BoardAddress{1, 2}, c.text});
    list->listEnded(1);
    list->finished(0);
    EXPECT_EQ(listed.str(), std::string("{\"ok\":true,\"status\":0,\"actions\":[{\"action\":"
                                        "\"list\",\"present\":1,\"boards\":[{\"board\":\"1:2\","
                                        "\"series\":1,\"number\":2,\"outputs\":9,\"path\":") +
                                c.shown + "}]}]}\n");
  }
}

}  // namespace
}  // namespace mirdane::cli
