#include "event_hub.h"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "log_line.h"

namespace mirdane::daemon {

EventHub::EventHub(boost::asio::any_io_executor executor, BoardService& service)
    : executor_(std::move(executor)), service_(service) {}

EventHub::~EventHub() = default;

void EventHub::subscribe() {
  std::weak_ptr<EventHub*> weak = self_;
  // The board's worker answers a command after it publishes the change: the delivery goes to
  // the back of the io thread's queue once more, so that answer (a PUT's) is written before
  // the change goes to every stream, and does not wait behind their writes.
  subscription_ = service_.subscribe([weak, executor = executor_] {
    boost::asio::post(executor, [weak, executor] {
      boost::asio::post(executor, [weak] {
        if (auto hub = weak.lock()) (*hub)->takeChanges();
      });
    });
  });
}

void EventHub::join(const std::shared_ptr<EventSink>& sink) {
  if (!subscription_) subscribe();
  members_.push_back({sink.get(), sink});
  subscription_->standFor(members_.size());
}

void EventHub::leave(const EventSink* sink) {
  for (Member& member : members_) {
    if (member.key == sink) member.key = nullptr;
  }
  if (!delivering_) forgetLeavers();
}

void EventHub::forgetLeavers() {
  members_.erase(std::remove_if(members_.begin(), members_.end(),
                                [](const Member& m) { return !m.key || m.sink.expired(); }),
                 members_.end());
  if (members_.empty()) {
    subscription_.reset();  // no board wakes the io thread for no stream
  } else {
    subscription_->standFor(members_.size());
  }
}

void EventHub::takeChanges() {
  if (!subscription_) return;
  std::vector<EventText> texts;
  // Each change's text was made once, on its board's worker, for every stream.
  for (const auto& change : subscription_->takeShared()) texts.push_back(change->event);
  const bool lost = subscription_->overflowed();
  if (lost) {
    logLine(Severity::info, "dropped " + std::to_string(members_.size()) +
                                " event streams: the server did not keep up with the changes");
    subscription_.reset();  // the next stream to join subscribes afresh
  }
  delivering_ = true;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (!members_[i].key) continue;
    auto sink = members_[i].sink.lock();
    if (!sink) continue;
    if (lost) {
      sink->lostChanges();
    } else if (!texts.empty()) {
      sink->deliver(texts);
    }
  }
  delivering_ = false;
  if (lost) members_.clear();
  forgetLeavers();
}

}  // namespace mirdane::daemon
