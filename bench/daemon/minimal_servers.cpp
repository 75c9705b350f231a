/*
 * Two small HTTP servers run here, each with one thread driving its own io_context, so handlers
 * share sessions and streams without locks. An accept starts a session that alternates read and
 * answer, its pending handler holding the shared_ptr that keeps it alive. In the fan-out server, a
 * hook sees each request before the answer and either takes the socket over as a long-lived stream
 * or pushes the event to the open streams. Both constructors fill in the body and queue the first
 * accept before the thread starts, because io_context::run returns at once when it has no work.
 */
#include "minimal_servers.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

namespace mirdane::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// An io_context on a thread of its own with an acceptor on a loopback port.
struct Loop {
  // Port 0 lets the system choose; the acceptor is already bound and listening here, so port() has
  // its answer before the thread runs.
  Loop() : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  void start() {
    thread = std::thread([this] {
      // The kernel's thread ID, which names the directory under /proc/self/task; it stays 0 until
      // the thread gets here.
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      io.run();
    });
  }
  ~Loop() {
    // Makes run() return without waiting for open connections to finish. The join must follow
    // before the members go, since the thread uses io and tid.
    io.stop();
    if (thread.joinable()) thread.join();
  }
  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread thread;
  std::atomic<pid_t> tid{0};
};

// A keep-alive session answering every request 200 with the same body. `take`, when set, sees
// each request first and may take the socket over instead (the session then ends).
struct FixedAnswerSession : std::enable_shared_from_this<FixedAnswerSession> {
  using Take = std::function<bool(const http::request<http::string_body>&, tcp::socket&)>;
  FixedAnswerSession(tcp::socket s, const std::string& b, const Take& t)
      : socket(std::move(s)), body(b), take(t) {}
  tcp::socket socket;
  const std::string& body;
  const Take& take;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  http::response<http::string_body> response;

  void read() {
    // Nothing of the previous request may carry over. The buffer is kept, as it can already hold
    // the start of the next one.
    request = {};
    http::async_read(socket, buffer, request,
                     [self = shared_from_this()](beast::error_code error, std::size_t) {
                       if (!error) self->answer();
                     });
  }
  void answer() {
    // With the socket moved away, returning without a new read or write drops the last reference
    // to the session.
    if (take && take(request, socket)) return;
    response = http::response<http::string_body>(http::status::ok, request.version());
    response.set(http::field::content_type, "application/json");
    response.body() = body;
    response.keep_alive(request.keep_alive());
    // Sets Content-Length from the body, so it comes after the body is assigned: a body of {}
    // gives 2.
    response.prepare_payload();
    http::async_write(socket, response,
                      [self = shared_from_this()](beast::error_code error, std::size_t) {
                        if (!error) self->read();
                      });
  }
};

// Accepts every connection into a FixedAnswerSession; `body` and `take` outlive the loop.
void acceptSessions(tcp::acceptor& acceptor, const std::string& body,
                    const FixedAnswerSession::Take& take) {
  acceptor.async_accept([&acceptor, &body, &take](beast::error_code error, tcp::socket socket) {
    if (error) return;
    // Small answers leave at once instead of waiting for earlier data to be acknowledged.
    socket.set_option(tcp::no_delay(true));
    std::make_shared<FixedAnswerSession>(std::move(socket), body, take)->read();
    acceptSessions(acceptor, body, take);
  });
}

}  // namespace

// ---- MinimalServer

struct MinimalServer::Impl {
  std::string body;
  FixedAnswerSession::Take take;  // none
  // Declared last, so destroyed first: the thread is joined before body and take, which the
  // sessions hold by reference, go away.
  Loop loop;
};

MinimalServer::MinimalServer(std::string body) : impl_(std::make_unique<Impl>()) {
  impl_->body = std::move(body);
  acceptSessions(impl_->loop.acceptor, impl_->body, impl_->take);
  impl_->loop.start();
}
MinimalServer::~MinimalServer() = default;
int MinimalServer::port() const { return impl_->loop.acceptor.local_endpoint().port(); }

// ---- MinimalFanoutServer

struct MinimalFanoutServer::Impl {
  using Text = std::shared_ptr<const std::string>;

  // One open stream: buffers queued while a write is in flight go out in the next gather write.
  struct Stream : std::enable_shared_from_this<Stream> {
    explicit Stream(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::vector<Text> pending, inFlight;
    std::vector<asio::const_buffer> buffers;
    bool writing = false;
    char discard[256];

    void send(const Text& text) {
      pending.push_back(text);
      flush();
    }
    void flush() {
      // One write at a time per socket, or the bytes of two could interleave. What is queued
      // meanwhile waits for the completion handler, which flushes again: three events sent during
      // a write leave together as three buffers.
      if (writing || pending.empty() || !socket.is_open()) return;
      writing = true;
      inFlight.swap(pending);
      pending.clear();
      buffers.clear();
      // The buffers only point at the text; inFlight owns it until the write completes.
      for (const Text& text : inFlight) buffers.emplace_back(text->data(), text->size());
      asio::async_write(socket, buffers,
                        [self = shared_from_this()](beast::error_code error, std::size_t) {
                          self->writing = false;
                          self->inFlight.clear();
                          if (error) return self->socket.close();
                          self->flush();
                        });
    }
    // The client sends nothing more; a read ends when it leaves.
    void watchForClose() {
      // Runs alongside the writes, so a departed client is noticed even when no event is due. The
      // bytes read are ignored.
      socket.async_read_some(asio::buffer(discard),
                             [self = shared_from_this()](beast::error_code error, std::size_t) {
                               if (error) return self->socket.close();
                               self->watchForClose();
                             });
    }
  };

  void openStream(tcp::socket socket) {
    auto stream = std::make_shared<Stream>(std::move(socket));
    stream->pending.push_back(head);
    for (std::size_t i = 0; i < snapshots; ++i) stream->pending.push_back(event);
    // Flushed once after everything is queued, so with 3 snapshots the head and events go out as
    // one write of four buffers.
    stream->flush();
    stream->watchForClose();
    streams.push_back(stream);
  }

  void fanOut() {
    std::size_t kept = 0;
    for (auto& stream : streams) {
      // Closed streams are dropped here by compacting in place: with the second of three closed,
      // the third moves to index 1 and the size becomes 2.
      if (!stream->socket.is_open()) continue;
      stream->send(event);
      streams[kept++] = stream;
    }
    streams.resize(kept);
  }

  Text head = std::make_shared<const std::string>(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
  Text event;
  std::string body;
  std::size_t snapshots = 0;
  std::vector<std::shared_ptr<Stream>> streams;  // on the loop's thread only
  // A stream's request takes its socket; any other is a change, answered after its fan-out.
  FixedAnswerSession::Take take = [this](const http::request<http::string_body>& request,
                                         tcp::socket& socket) {
    // Compares the whole target, so a query string after the path makes the request a change.
    if (request.target() == "/api/v1/events") {
      openStream(std::move(socket));
      return true;
    }
    fanOut();
    return false;
  };
  Loop loop;
};

MinimalFanoutServer::MinimalFanoutServer(std::string event, std::string body, std::size_t snapshots)
    : impl_(std::make_unique<Impl>()) {
  impl_->event = std::make_shared<const std::string>(std::move(event));
  impl_->body = std::move(body);
  impl_->snapshots = snapshots;
  acceptSessions(impl_->loop.acceptor, impl_->body, impl_->take);
  impl_->loop.start();
  while (impl_->loop.tid == 0) std::this_thread::yield();
}
MinimalFanoutServer::~MinimalFanoutServer() = default;
int MinimalFanoutServer::port() const { return impl_->loop.acceptor.local_endpoint().port(); }

double MinimalFanoutServer::cpuMicroseconds() const {
  // The first field of schedstat is the time spent on the CPU in nanoseconds: 2500000 gives 2500.
  // If the file can't be opened, the result is 0.
  std::ifstream stat("/proc/self/task/" + std::to_string(impl_->loop.tid.load()) + "/schedstat");
  double nanoseconds = 0;
  stat >> nanoseconds;
  return nanoseconds / 1000;
}

}  // namespace mirdane::bench
