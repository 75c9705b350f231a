// The event streams' hub on the simulated boards: every stream gets each change's one text,
// streams that leave or expire (even during a delivery) get nothing more and are not counted,
// and a hub that falls behind the boards ends its streams and serves new ones afresh. The hub's
// takes are called here directly, as its posted wake-ups would call them on the io thread.
#include "event_hub.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>

#include "linked_board_library.h"
#include "simulated_machine.h"

namespace mirdane::daemon {
namespace {

using namespace std::chrono_literals;

const BoardAddress kFive{0, 1};

struct RecordingSink : EventSink {
  void deliver(const std::vector<EventText>& texts) override {
    got.insert(got.end(), texts.begin(), texts.end());
    if (onDeliver) onDeliver();
  }
  void lostChanges() override { ++lost; }
  std::vector<EventText> got;
  int lost = 0;
  std::function<void()> onDeliver;
};

class EventHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mirdane::testing::attachToDemoBoards();
    service_ = std::make_unique<BoardService>(library_, ServiceOptions{10s, 10s},
                                              [](Severity, const std::string&) {});
    service_->awaitFirstOpens();
    hub_ = std::make_unique<EventHub>(io_.get_executor(), *service_);
  }
  void TearDown() override {
    hub_.reset();
    service_.reset();
    detachProcess();
    sim::reset();
  }
  // Switches 0:1's first output to the opposite of what it was: one change.
  void change() {
    on_ = !on_;
    ASSERT_EQ(service_->call(kFive, Command::setOne(1, on_)).outcome, Outcome::ok);
  }
  // The hub's first take also brings the boards' first opens: only what comes after counts.
  void joinAndSettle(const std::vector<std::shared_ptr<RecordingSink>>& sinks) {
    for (const auto& sink : sinks) hub_->join(sink);
    hub_->takeChanges();
    for (const auto& sink : sinks) sink->got.clear();
  }

  common::BoardLibrary library_ = test_support::linkedSimulatedLibrary();
  boost::asio::io_context io_;  // never run: the posted wake-ups stay queued
  std::unique_ptr<BoardService> service_;
  std::unique_ptr<EventHub> hub_;
  bool on_ = false;
};

TEST_F(EventHubTest, EveryStreamGetsTheSameTextUntilItLeaves) {
  auto staying = std::make_shared<RecordingSink>();
  auto leavingDuringDelivery = std::make_shared<RecordingSink>();
  auto expiring = std::make_shared<RecordingSink>();
  joinAndSettle({staying, leavingDuringDelivery, expiring});
  EXPECT_EQ(service_->subscriberCount(), 3u);

  change();
  change();
  leavingDuringDelivery->onDeliver = [&] { hub_->leave(leavingDuringDelivery.get()); };
  hub_->takeChanges();
  ASSERT_EQ(staying->got.size(), 2u);
  EXPECT_NE(staying->got[0]->find(R"("address":"0:1")"), std::string::npos) << *staying->got[0];
  for (const auto* other : {leavingDuringDelivery.get(), expiring.get()}) {
    ASSERT_EQ(other->got.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(other->got[i].get(), staying->got[i].get());
  }
  EXPECT_EQ(service_->subscriberCount(), 2u);

  const std::weak_ptr<RecordingSink> expired = expiring;
  expiring.reset();
  change();
  hub_->takeChanges();
  EXPECT_EQ(staying->got.size(), 3u);
  EXPECT_EQ(leavingDuringDelivery->got.size(), 2u);
  EXPECT_TRUE(expired.expired());
  EXPECT_EQ(service_->subscriberCount(), 1u);
  hub_->leave(staying.get());
  EXPECT_EQ(service_->subscriberCount(), 0u);
}

TEST_F(EventHubTest, AHubThatFallsBehindEndsItsStreamsAndServesNewOnesAfresh) {
  auto behind = std::make_shared<RecordingSink>();
  joinAndSettle({behind});
  for (std::size_t i = 0; i < kSubscriptionQueueLimit + 5; ++i) change();
  hub_->takeChanges();
  EXPECT_EQ(behind->lost, 1);
  EXPECT_TRUE(behind->got.empty());  // nothing of a run with changes missing
  EXPECT_EQ(service_->subscriberCount(), 0u);

  auto fresh = std::make_shared<RecordingSink>();
  hub_->join(fresh);
  EXPECT_EQ(service_->subscriberCount(), 1u);
  change();
  hub_->takeChanges();
  ASSERT_EQ(fresh->got.size(), 1u);
  EXPECT_NE(fresh->got[0]->find(R"("cause":"api")"), std::string::npos) << *fresh->got[0];
  EXPECT_EQ(fresh->lost, 0);
  EXPECT_TRUE(behind->got.empty());
  EXPECT_EQ(behind->lost, 1);
}

}  // namespace
}  // namespace mirdane::daemon
