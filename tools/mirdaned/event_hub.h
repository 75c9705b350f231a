// One subscription to the board service for all of a server's event streams. The board's worker
// posts one wake-up per batch of changes, whatever the number of streams; on the io thread the
// hub takes the changes once and hands the same text buffers to every stream, so no stream takes
// a lock or a wake-up of its own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>
#include <vector>

#include "board_service.h"

namespace mirdane::daemon {

using EventText = std::shared_ptr<const std::string>;

// An event stream as the hub sees it, called on the io thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // The texts of the changes taken, oldest first, shared with every other stream.
  virtual void deliver(const std::vector<EventText>& texts) = 0;
  // The hub fell behind the boards and lost changes: this stream cannot show them, and ends.
  virtual void lostChanges() = 0;
};

class EventHub {
 public:
  EventHub(boost::asio::any_io_executor executor, BoardService& service);
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // On the io thread. From now on `sink` gets every change the hub takes, until it leaves or
  // expires; a change the boards made before it joined may come too (after its snapshots, which
  // are at least as new, so what it shows last is right).
  void join(const std::shared_ptr<EventSink>& sink);
  void leave(const EventSink* sink);
  // Hands every change queued since the last take to the streams; also the last take at
  // shutdown, before the streams close.
  void takeChanges();

 private:
  struct Member {
    const EventSink* key;  // null once it left during a delivery
    std::weak_ptr<EventSink> sink;
  };
  void subscribe();
  void forgetLeavers();

  boost::asio::any_io_executor executor_;
  BoardService& service_;
  std::unique_ptr<Subscription> subscription_;  // while it has streams
  std::vector<Member> members_;
  bool delivering_ = false;
  // What the posted wake-ups hold: they do nothing once the hub is gone.
  std::shared_ptr<EventHub*> self_ = std::make_shared<EventHub*>(this);
};

}  // namespace mirdane::daemon
