// --trace and list's paths, through the simulated library's observer export.
#include "exchange_trace.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli_test_support.h"
#include "report_text.h"
#include "simulated_machine.h"

namespace mirdane::cli {
namespace {

class ExchangeTraceTest : public testing::DemoBoardsTest {};

// The expected text comes from the simulator's own record of exchanges, so the trace is compared
// with what the boards were sent and answered.
TEST_F(ExchangeTraceTest, PrintsEachExchangeAsTheBoardsSawIt) {
  std::ostringstream trace;
  {
    ExchangeTrace observer(library_, &trace);
    const MirdaneHandle handle = library_.open(nullptr, 1, 2);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(library_.writeOne(handle, 1, 2, 9, 1), 0);
    EXPECT_EQ(library_.close(handle, 1, 2), 0);
  }
  std::string expected;
  for (const sim::Exchange& e : sim::exchanges()) {
    expected += requestName(e.request) + "  " + text::toUtf8(e.path) + "\n  -> " +
                hexBytes(e.request) + "\n  <- " + hexBytes(e.reply) + "\n";
  }
  // One exchange is the probe made by open, the other the write; close adds none. The count also
  // keeps two empty strings from passing as equal below.
  ASSERT_EQ(sim::exchanges().size(), 2u);
  EXPECT_EQ(trace.str(), expected);
  // Both sides above use requestName, so only this literal pins the wording.
  EXPECT_NE(trace.str().find("write one  "), std::string::npos);
}

TEST_F(ExchangeTraceTest, AFailedReadShowsNoReplyAndLeavesTheLastPath) {
  std::ostringstream trace;
  ExchangeTrace observer(library_, &trace);
  const MirdaneHandle handle = library_.open(nullptr, 0, 1);
  ASSERT_NE(handle, nullptr);
  const std::string answered = observer.lastAnswerPath();
  EXPECT_EQ(answered, text::toUtf8(sim::demoBoardPath(0, 1)));

  // Reads fail only from here on, because open needs its probe answered to return a handle and set
  // the path.
  sim::BoardBehaviour silent;
  silent.failRead = true;
  sim::setBehaviour(sim::demoBoardPath(0, 1), silent);
  EXPECT_EQ(library_.writeOne(handle, 0, 1, 1, 1), -1);
  EXPECT_NE(trace.str().find("\n  <- (no reply)\n"), std::string::npos) << trace.str();
  // Both exchanges go to board 0:1, so this shows that a failed read does not clear the path.
  EXPECT_EQ(observer.lastAnswerPath(), answered);
  EXPECT_EQ(library_.close(handle, 0, 1), 0);
}

TEST_F(ExchangeTraceTest, StopsObservingWhenDestroyed) {
  std::ostringstream trace;
  { ExchangeTrace observer(library_, &trace); }
  // This open would put its probe in the trace if the observer were still registered.
  const MirdaneHandle handle = library_.open(nullptr, 0, 3);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(library_.close(handle, 0, 3), 0);
  EXPECT_EQ(trace.str(), "");
}

TEST_F(ExchangeTraceTest, WithoutAnObserverNothingIsKnown) {
  // A copy, so clearing the export leaves the fixture's library_ as it was.
  common::BoardLibrary real = library_;
  real.observeExchanges = nullptr;  // what the real libraries give
  std::ostringstream trace;
  ExchangeTrace observer(real, &trace);
  const MirdaneHandle handle = real.open(nullptr, 0, 3);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(real.close(handle, 0, 3), 0);
  EXPECT_EQ(trace.str(), "");
  EXPECT_EQ(observer.lastAnswerPath(), "");
}

}  // namespace
}  // namespace mirdane::cli
