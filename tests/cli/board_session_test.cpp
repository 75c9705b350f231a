// The program's actions against simulated boards, through the library's five functions.
#include "board_session.h"

#include <gtest/gtest.h>

#include <sstream>

#include "board/slot_table.h"
#include "cli_test_support.h"
#include "platform/sim/sim_world.h"
#include "text/utf_conversion.h"

namespace mirdane::cli {
namespace {

class BoardSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::reset();
    attachProcess();
    sim::installDemoBoards();
  }
  void TearDown() override {
    detachProcess();
    sim::reset();
  }

  // Runs "mirdane <words>" as the program does; the results land in out_ and err_.
  int run(const std::string& words) {
    return runActions(testing::actionsFrom(words), out_, err_, lastPath);
  }

  // The path a board answered on, as the simulator records it.
  static std::u16string pathOf(std::int32_t series, std::int32_t boardNumber) {
    MirdaneHandle handle = openMirdane(nullptr, series, boardNumber);
    EXPECT_NE(handle, nullptr);
    const std::u16string path = sim::exchanges().back().path;
    closeMirdane(handle, series, boardNumber);
    return path;
  }

  static std::string lastPath() {
    const std::vector<sim::Exchange> all = sim::exchanges();
    return all.empty() ? std::string()
                       : std::string(all.back().path.begin(), all.back().path.end());
  }

  static int channelsLeftOpen() {
    const sim::Counters c = sim::counters();
    return c.channelsOpened - c.channelsClosed;
  }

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
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    out_.str("");
    EXPECT_EQ(run(c.words), 0) << c.words << "\n" << err_.str();
    const std::string out = out_.str();
    const std::size_t lastLine = out.rfind('\n', out.size() - 2);
    EXPECT_EQ(out.substr(lastLine == std::string::npos ? 0 : lastLine + 1),
              c.shown + std::string("\n"))
        << c.words;
  }
}

TEST_F(BoardSessionTest, WritesReachTheBoardAndAreConfirmed) {
  EXPECT_EQ(run("set 0:2 4 on set-all 1:3 0 1 0 0 0 0 0 0 1"), 0) << err_.str();
  EXPECT_EQ(out_.str(),
            "board 0:2: output 4 on\n"
            "board 1:3: 1=off 2=on 3=off 4=off 5=off 6=off 7=off 8=off 9=on\n");
  EXPECT_EQ(sim::boardState(pathOf(0, 2)), (std::vector<std::uint8_t>{0, 0, 0, 1, 0}));
  EXPECT_EQ(sim::boardState(pathOf(1, 3)), (std::vector<std::uint8_t>{0, 1, 0, 0, 0, 0, 0, 0, 1}));
}

TEST_F(BoardSessionTest, ListShowsEveryBoardWithItsPathAndClosesThem) {
  EXPECT_EQ(run("list"), 0) << err_.str();
  // Each board at the path the simulator put it, not the path the program was told.
  std::string expected =
      "board 0:1  5 outputs  \\\\?\\hid#vid_6b4d&pid_1a21#sim&0&1#"
      "{4d1e55b2-f16f-11cf-88cb-001111000030}\n";
  for (std::int32_t series = 0; series <= 1; ++series) {
    for (std::int32_t board = series == 0 ? 2 : 1; board <= 5; ++board) {
      expected += "board " + std::to_string(series) + ":" + std::to_string(board) + "  " +
                  (series == 0 ? "5" : "9") + " outputs  " +
                  text::toUtf8(sim::demoBoardPath(series, board)) + "\n";
    }
  }
  expected += "10 boards present\n";
  EXPECT_EQ(out_.str(), expected);
  EXPECT_EQ(channelsLeftOpen(), 0);
}

TEST_F(BoardSessionTest, ListCountsABoardThatWouldNotCloseAsAFailure) {
  // Board 0:3 is closed behind the program's back between its open and list's close of it.
  const std::u16string victim = sim::demoBoardPath(0, 3);
  const auto closeBehindItsBack = [&victim] {
    if (sim::exchanges().back().path == victim) closeMirdane(slotAt(0, 3).handle, 0, 3);
    return std::string();
  };
  EXPECT_EQ(runActions(testing::actionsFrom("list"), out_, err_, closeBehindItsBack),
            kExitBoardFailure);
  EXPECT_EQ(err_.str(), "board 0:3 could not be closed\n");
  EXPECT_NE(out_.str().find("10 boards present\n"), std::string::npos);
  EXPECT_EQ(channelsLeftOpen(), 0);
}

TEST_F(BoardSessionTest, ListLeavesABoardOpenedEarlierOpen) {
  BoardSession session(out_, err_);
  ASSERT_TRUE(session.run(testing::actionsFrom("set 0:1 2 on")[0]));
  ASSERT_EQ(channelsLeftOpen(), 1);
  ASSERT_TRUE(session.run(testing::actionsFrom("list")[0]));
  EXPECT_EQ(channelsLeftOpen(), 1);
  EXPECT_TRUE(session.run(testing::actionsFrom("get 0:1")[0])) << err_.str();
  EXPECT_TRUE(session.closeAll());
  EXPECT_EQ(channelsLeftOpen(), 0);
  EXPECT_NE(out_.str().find("board 0:1 (5 outputs): 1=off 2=on"), std::string::npos);
}

TEST_F(BoardSessionTest, ABoardOpensOnceForAllItsActions) {
  EXPECT_EQ(run("set 1:1 1 on set 1:1 2 on get 1:1 get 1:1"), 0) << err_.str();
  int opens = 0;
  for (const std::string& call : sim::callLog()) opens += call.rfind("openChannel", 0) == 0;
  // One probe channel and the board's own.
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(channelsLeftOpen(), 0);
}

TEST_F(BoardSessionTest, AnAbsentBoardIsReportedAndStopsTheRun) {
  sim::removeInterface(pathOf(1, 3));
  EXPECT_EQ(run("set 0:1 1 on get 1:3 set 0:1 2 on"), kExitBoardFailure);
  EXPECT_EQ(err_.str(),
            "board 1:3 is not present or does not answer\n"
            "stopped: 1 action was not run\n");
  EXPECT_EQ(out_.str(), "board 0:1: output 1 on\n");
  EXPECT_EQ(channelsLeftOpen(), 0);
}

TEST_F(BoardSessionTest, ListSkipsAnAbsentBoard) {
  sim::removeInterface(pathOf(0, 5));
  EXPECT_EQ(run("list"), 0);
  EXPECT_EQ(out_.str().find("board 0:5"), std::string::npos);
  EXPECT_NE(out_.str().find("9 boards present\n"), std::string::npos);
}

TEST_F(BoardSessionTest, ARefusingBoardIsReported) {
  sim::BoardBehaviour refusing;
  refusing.status = 1;
  sim::setBehaviour(pathOf(0, 1), refusing);
  const struct {
    const char* words;
    const char* message;
  } cases[] = {
      {"set 0:1 3 on", "board 0:1 refused the command 'set 0:1 3 on' (or did not answer)\n"},
      {"set-all 0:1 1 1 1 1 1 get 0:2",
       "board 0:1 refused the command 'set-all 0:1 1 1 1 1 1' (or did not answer)\n"
       "stopped: 1 action was not run\n"},
  };
  for (const auto& c : cases) {
    err_.str("");
    EXPECT_EQ(run(c.words), kExitBoardFailure) << c.words;
    EXPECT_EQ(err_.str(), c.message);
    EXPECT_EQ(channelsLeftOpen(), 0);
  }
  EXPECT_EQ(out_.str(), "");
}

TEST_F(BoardSessionTest, ABoardThatStopsAnsweringFailsItsRead) {
  sim::BoardBehaviour silent;
  silent.failRead = true;
  const std::u16string path = pathOf(1, 4);
  BoardSession session(out_, err_);
  ASSERT_TRUE(session.run(testing::actionsFrom("set 1:4 1 on")[0]));
  sim::setBehaviour(path, silent);
  EXPECT_FALSE(session.run(testing::actionsFrom("get 1:4")[0]));
  EXPECT_EQ(err_.str(), "board 1:4 refused the command 'get 1:4' (or did not answer)\n");
}

}  // namespace
}  // namespace mirdane::cli
