// The event stream (server-sent events, GET /api/v1/events): every board as it is, then each
// change, and a heartbeat comment between. It takes the connection's stream over from the HTTP
// session once the request is read, as a WebSocket session takes its socket after the upgrade;
// the session then ends, and the stream lives until the client leaves, falls behind, or the
// server shuts down. Runs on the io_context thread, where the server's EventHub hands it the
// changes.
#pragma once

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "board_service.h"
#include "event_hub.h"
#include "http_server.h"
#include "log_line.h"

namespace mirdane::daemon {

// The stream's head: 200, text/event-stream, closed by the server (it has no length).
std::string eventStreamHead(unsigned version);
// One board's event, as the stream sends it.
std::string eventText(const std::string& cause, const BoardSnapshot& board);
// The heartbeat comment, one buffer for every stream.
const EventText& heartbeatText();

struct EventStreamTimes {
  std::chrono::milliseconds clientTimeout;  // the most one write may take
  std::chrono::milliseconds heartbeat;      // between heartbeat comments
};

template <typename Stream>
class EventStream : public HttpServer::Connection,
                    public EventSink,
                    public std::enable_shared_from_this<EventStream<Stream>> {
 public:
  // `seat` is held for as long as the stream is: the server's count of open connections.
  EventStream(Stream stream, BoardService& service, EventHub& hub, EventStreamTimes times,
              std::string peer, std::shared_ptr<void> seat)
      : stream_(std::move(stream)),
        service_(service),
        hub_(hub),
        times_(times),
        peer_(std::move(peer)),
        seat_(std::move(seat)),
        heartbeat_(stream_.get_executor()) {}

  // Sends the head and the boards as they are, then follows the changes.
  void start(unsigned version) {
    queue(std::make_shared<const std::string>(eventStreamHead(version)));
    hub_.join(this->shared_from_this());
    if constexpr (kPlain) {
      // Only this stream's synchronous writes: they return at once when the socket is full.
      error_code ignored;
      lowest().socket().non_blocking(true, ignored);
    }
    // The read that notices the client leaving never times out: it starts before any write
    // sets the time a write may take (tcp_stream gives a pending read no later timeout).
    lowest().expires_never();
    watchForClose();
    for (const auto& board : service_.sharedBoards()) {
      queue(std::make_shared<const std::string>(eventText("snapshot", *board)));
    }
    flush();
    armHeartbeat();
  }

  // Closes only at the end (`final`), once the stream has sent what it has, so it shows the
  // boards' last changes (the server has the hub take them first); from the first call on, it
  // closes after a write leaves nothing.
  void shutDown(bool final) override {
    closing_ = true;
    if (!final || closed_) return;
    if (!writing_) closeNow();  // else once the write in flight ends
  }

  void deliver(const std::vector<EventText>& texts) override {
    if (closed_) return;
    for (const EventText& text : texts) queue(text);
    if (pendingBytes_ > kEventBacklogLimit) {
      logLine(Severity::info, "dropped the event stream of " + peer_ + ": it does not keep up");
      return closeNow();
    }
    flush();
  }

  void lostChanges() override { closeNow(); }

 private:
  using error_code = boost::system::error_code;
  static constexpr bool kPlain = std::is_same_v<Stream, boost::beast::tcp_stream>;

  boost::beast::tcp_stream& lowest() { return boost::beast::get_lowest_layer(stream_); }

  void flush() {
    if (writing_ || pending_.empty() || closed_) return;
    // Written as they are, in one gather write: no stream copies a change's text.
    inFlight_.swap(pending_);
    pending_.clear();
    pendingBytes_ = 0;
    buffers_.clear();
    for (const auto& text : inFlight_) buffers_.emplace_back(text->data(), text->size());
    if constexpr (kPlain) {
      // Most writes fit in the socket's buffer: sent now, with no timer and no handler. Only
      // what does not fit waits for the socket, within the time a write may take.
      error_code error;
      const std::size_t sent = lowest().socket().write_some(buffers_, error);
      if (error && error != boost::asio::error::would_block &&
          error != boost::asio::error::try_again) {
        return closeNow();
      }
      dropSent(sent);
      if (buffers_.empty()) {
        inFlight_.clear();
        if (closing_) closeNow();  // written at once: nothing can have queued behind it
        return;
      }
    }
    writing_ = true;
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

  // Takes the first `sent` bytes off the gather write's buffers.
  void dropSent(std::size_t sent) {
    std::size_t whole = 0;
    while (whole < buffers_.size() && sent >= buffers_[whole].size()) {
      sent -= buffers_[whole].size();
      ++whole;
    }
    buffers_.erase(buffers_.begin(), buffers_.begin() + static_cast<std::ptrdiff_t>(whole));
    if (!buffers_.empty()) buffers_.front() += sent;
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

  void queue(EventText text) {
    pendingBytes_ += text->size();
    pending_.push_back(std::move(text));
  }

  void closeNow() {
    if (closed_ && !lowest().socket().is_open()) return;
    closed_ = true;
    hub_.leave(this);
    heartbeat_.cancel();
    lowest().close();
  }

  Stream stream_;
  BoardService& service_;
  EventHub& hub_;
  const EventStreamTimes times_;
  const std::string peer_;
  std::shared_ptr<void> seat_;
  boost::asio::steady_timer heartbeat_;
  std::vector<EventText> pending_;                  // not yet written
  std::size_t pendingBytes_ = 0;                    // in pending_
  std::vector<EventText> inFlight_;                 // being written
  std::vector<boost::asio::const_buffer> buffers_;  // inFlight_'s
  bool writing_ = false;
  bool closing_ = false;
  bool closed_ = false;
  std::array<char, 256> discard_{};
};

}  // namespace mirdane::daemon
