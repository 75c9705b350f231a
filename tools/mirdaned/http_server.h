// The HTTP server: accepts connections (plain or TLS), at most --max-connections at once, reads
// each request with Beast within the size and time bounds, refuses a header it cannot frame
// safely, hands the request to the Api and writes the answer (a 500 when answering fails); a
// request for the event stream hands the connection to an EventStream (event_stream.h), which
// the server's one EventHub feeds with the boards' changes (event_hub.h).
// Everything runs on the one io_context thread; the Api's late answers (from board workers) are
// posted back to it.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <list>
#include <memory>

#include "api.h"
#include "daemon_options.h"

namespace mirdane::daemon {

// Bounds on what a client may send.
constexpr std::size_t kBodyLimit = 4096;
constexpr std::size_t kHeaderBytesLimit = 8192;
constexpr std::size_t kHeaderFieldsLimit = 64;
// An event stream whose client has not taken this much is dropped.
constexpr std::size_t kEventBacklogLimit = 256 * 1024;

class HttpServer {
 public:
  // Throws std::runtime_error when TLS is asked for and the certificate or key will not load.
  HttpServer(boost::asio::io_context& io, const DaemonOptions& options, Api& api,
             BoardService& service);
  ~HttpServer();

  // Binds and listens; the endpoint listened on (with the port the system chose for port 0).
  // Throws std::runtime_error naming the address when it cannot.
  boost::asio::ip::tcp::endpoint start();

  // Stops accepting and closes idle connections. Requests in flight are answered, then their
  // connections close.
  void beginShutdown();
  // Closes the event streams once they have sent what they hold: call it after the boards
  // stopped, so they show the last changes.
  void endShutdown();

  // Connections held, each from its accept (before any TLS handshake) to its close.
  std::size_t connections() const;

  // An open connection as the server's shutdown sees it: an HTTP session or an event stream.
  class Connection {
   public:
    virtual ~Connection() = default;
    // Shutdown: an idle connection closes now, a busy one after its answer; an event stream
    // only at the end (`final`), once it has sent what it has, so it shows the boards' last
    // changes.
    virtual void shutDown(bool final) = 0;
  };
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace mirdane::daemon
