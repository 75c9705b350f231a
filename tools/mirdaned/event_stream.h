// The event stream (server-sent events, GET /api/v1/events): every board as it is, then each
// change, and a heartbeat comment between. It takes the connection's stream over from the HTTP
// session once the request is read, as a WebSocket session takes its socket after the upgrade;
// the session then ends, and the stream lives until the client leaves, falls behind, or the
// server shuts down. Runs on the io_context thread; the board service's wake-ups are posted to it.
#pragma once

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "board_service.h"
#include "http_server.h"
#include "log_line.h"

namespace mirdane::daemon {

// The stream's head: 200, text/event-stream, closed by the server (it has no length).
std::string eventStreamHead(unsigned version);
// One board's event, as the stream sends it.
std::string eventText(const std::string& cause, const BoardSnapshot& board);
// The heartbeat comment, one buffer for every stream.
const std::shared_ptr<const std::string>& heartbeatText();
// What a failure is logged as, fit to quote.
std::string eventFailureText(const std::exception& failure);

struct EventStreamTimes {
  std::chrono::milliseconds clientTimeout;  // the most one write may take
  std::chrono::milliseconds heartbeat;      // between heartbeat comments
};

template <typename Stream>
class EventStream : public HttpServer::Connection,
                    public std::enable_shared_from_this<EventStream<Stream>> {
 public:
  // `seat` is held for as long as the stream is: the server's count of open connections.
  EventStream(Stream stream, BoardService& service, EventStreamTimes times, std::string peer,
              std::shared_ptr<void> seat)
      : stream_(std::move(stream)),
        service_(service),
        times_(times),
        peer_(std::move(peer)),
        seat_(std::move(seat)),
        heartbeat_(stream_.get_executor()) {}

  // Sends the head and the boards as they are, then follows the changes.
  void start(unsigned version) {
    queue(std::make_shared<const std::string>(eventStreamHead(version)));
    std::weak_ptr<EventStream> weak = this->shared_from_this();
    const auto executor = stream_.get_executor();
    subscription_ = service_.subscribe([weak, executor] {
      boost::asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->takeChanges();
      });
    });
    // The read that notices the client leaving never times out: it starts before any write
    // sets the time a write may take (tcp_stream gives a pending read no later timeout).
    lowest().expires_never();
    watchForClose();
    for (const auto& board : service_.sharedBoards()) {
      queue(std::make_shared<const std::string>(eventText("snapshot", *board)));
    }
    takeChanges();
    armHeartbeat();
  }

  // Closes only at the end (`final`), once the stream has sent what it has, so it shows the
  // boards' last changes; from the first call on, it closes after a write leaves nothing.
  void shutDown(bool final) override {
    closing_ = true;
    if (!final || closed_) return;
    takeChanges();
    if (!writing_) closeNow();  // else once the write in flight ends
  }

 private:
  using error_code = boost::system::error_code;

  boost::beast::tcp_stream& lowest() { return boost::beast::get_lowest_layer(stream_); }

  void takeChanges() {
    if (closed_ || !subscription_) return;
    try {
      for (auto& change : subscription_->takeShared()) {
        // Each change's text is made once, in the board service, for every stream.
        queue(change->event
                  ? change->event
                  : std::make_shared<const std::string>(eventText(change->cause, change->board)));
      }
    } catch (const std::exception& failure) {
      // This stream ends; the others and the daemon go on.
      logLine(Severity::error,
              "closed the event stream of " + peer_ + ": " + eventFailureText(failure));
      return closeNow();
    }
    if (subscription_->overflowed() || pendingBytes_ > kEventBacklogLimit) {
      logLine(Severity::info, "dropped the event stream of " + peer_ + ": it does not keep up");
      return closeNow();
    }
    flush();
  }

  void flush() {
    if (writing_ || pending_.empty() || closed_) return;
    writing_ = true;
    // Written as they are, in one gather write: no stream copies a change's text.
    inFlight_.swap(pending_);
    pending_.clear();
    pendingBytes_ = 0;
    buffers_.clear();
    for (const auto& text : inFlight_) buffers_.emplace_back(text->data(), text->size());
    lowest().expires_after(times_.clientTimeout);
    boost::asio::async_write(stream_, buffers_,
                             [self = this->shared_from_this()](error_code error, std::size_t) {
                               self->writing_ = false;
                               self->inFlight_.clear();
                               if (error) return self->closeNow();
                               self->lowest().expires_never();
                               if (self->closing_ && self->pending_.empty()) {
                                 return self->closeNow();
                               }
                               self->flush();
                             });
  }

  // The client sends nothing more on an event stream; a read ends when it goes away.
  void watchForClose() {
    stream_.async_read_some(boost::asio::buffer(discard_),
                            [self = this->shared_from_this()](error_code error, std::size_t) {
                              if (error) return self->closeNow();
                              self->watchForClose();
                            });
  }

  void armHeartbeat() {
    heartbeat_.expires_after(times_.heartbeat);
    heartbeat_.async_wait([self = this->shared_from_this()](error_code error) {
      if (error || self->closed_) return;
      self->queue(heartbeatText());
      self->flush();
      self->armHeartbeat();
    });
  }

  void queue(std::shared_ptr<const std::string> text) {
    pendingBytes_ += text->size();
    pending_.push_back(std::move(text));
  }

  void closeNow() {
    if (closed_ && !lowest().socket().is_open()) return;
    closed_ = true;
    subscription_.reset();
    heartbeat_.cancel();
    lowest().close();
  }

  Stream stream_;
  BoardService& service_;
  const EventStreamTimes times_;
  const std::string peer_;
  std::shared_ptr<void> seat_;
  boost::asio::steady_timer heartbeat_;
  std::unique_ptr<Subscription> subscription_;
  std::vector<std::shared_ptr<const std::string>> pending_;   // not yet written
  std::size_t pendingBytes_ = 0;                              // in pending_
  std::vector<std::shared_ptr<const std::string>> inFlight_;  // being written
  std::vector<boost::asio::const_buffer> buffers_;            // inFlight_'s
  bool writing_ = false;
  bool closing_ = false;
  bool closed_ = false;
  std::array<char, 256> discard_{};
};

}  // namespace mirdane::daemon
