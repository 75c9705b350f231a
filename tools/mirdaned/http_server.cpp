#include "http_server.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <stdexcept>
#if MIRDANED_TLS
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#endif

#include "event_stream.h"
#include "log_line.h"
#include "secret_file.h"

namespace mirdane::daemon {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// A condition that can recur many times a second (a full descriptor table, a flood of
// connections) is logged when it starts, then again only after a quiet minute.
class Episode {
 public:
  bool starts() {
    const Clock::time_point now = Clock::now();
    const bool fresh = !last_ || now - *last_ > std::chrono::minutes(1);
    last_ = now;
    return fresh;
  }

 private:
  std::optional<Clock::time_point> last_;
};

// Request bytes quoted in a message or the log: printable ASCII as it is, any other byte as
// \xNN, at most `limit` bytes, so the text is valid UTF-8 and short whatever was sent.
std::string quoted(std::string_view text, std::size_t limit = 64) {
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (text.size() > limit) out += "...";
  return out;
}

// True when `text`, without the spaces around it, is `word` in any case.
bool isWord(std::string_view text, std::string_view word) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text.size() == word.size() &&
         std::equal(text.begin(), text.end(), word.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
         });
}

std::string wire(Response response) {
  std::ostringstream text;
  text << response;
  return text.str();
}

// A request refused from its header alone.
struct Refusal {
  http::status status;
  std::string code;
  std::string message;
};

// What the header asks for beyond the request itself.
struct HeaderCheck {
  std::optional<Refusal> refusal;
  bool wantsContinue = false;
};

// The rules a header must meet before its body is read: the field count; one Host (RFC 9112
// requires it in HTTP/1.1); a body framed one way only, since a proxy in front may frame it the
// other way and smuggle a second request in the body; and no expectation but 100-continue.
HeaderCheck checkHeader(const Request& header) {
  HeaderCheck check;
  const auto refuse = [&check](http::status status, const char* code, std::string message) {
    check.refusal = Refusal{status, code, std::move(message)};
    return check;
  };
  if (static_cast<std::size_t>(std::distance(header.begin(), header.end())) > kHeaderFieldsLimit) {
    return refuse(http::status::request_header_fields_too_large, "headers_too_large",
                  "the request has over " + std::to_string(kHeaderFieldsLimit) + " header fields");
  }
  const std::size_t hosts = header.count(http::field::host);
  if (hosts > 1) {
    return refuse(
        http::status::bad_request, "malformed_request",
        "the request has " + std::to_string(hosts) + " Host header fields; send exactly one");
  }
  if (hosts == 0 && header.version() >= 11) {
    return refuse(http::status::bad_request, "malformed_request",
                  "an HTTP/1.1 request needs a Host header field");
  }
  const std::size_t codings = header.count(http::field::transfer_encoding);
  if (codings > 0) {
    if (header.count(http::field::content_length) > 0) {
      return refuse(http::status::bad_request, "malformed_request",
                    "the request has both Transfer-Encoding and Content-Length; send one");
    }
    if (header.version() < 11) {
      return refuse(http::status::bad_request, "malformed_request",
                    "an HTTP/1.0 request cannot have a Transfer-Encoding");
    }
    const auto field = header.find(http::field::transfer_encoding);
    const std::string_view value(field->value().data(), field->value().size());
    if (codings > 1 || !isWord(value, "chunked")) {
      return refuse(http::status::bad_request, "malformed_request",
                    "Transfer-Encoding '" + quoted(value) + "'" +
                        (codings > 1 ? " (and " + std::to_string(codings - 1) + " more)" : "") +
                        " is refused: only 'chunked' alone is taken");
    }
  }
  const auto expectations = header.equal_range(http::field::expect);
  for (auto field = expectations.first; field != expectations.second; ++field) {
    const std::string_view value(field->value().data(), field->value().size());
    if (!isWord(value, "100-continue")) {
      return refuse(http::status::expectation_failed, "expectation_failed",
                    "Expect '" + quoted(value) + "' is not supported: only '100-continue' is");
    }
    // An HTTP/1.0 client does not know the interim answer.
    check.wantsContinue = header.version() >= 11;
  }
  return check;
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

// What the server and its connections share; connections keep it alive.
struct HttpServer::Shared {
  Shared(asio::io_context& context, const DaemonOptions& daemonOptions, Api& daemonApi,
         BoardService& boardService)
      : io(context),
        options(daemonOptions),
        api(daemonApi),
        service(boardService),
        acceptor(io),
        events(io.get_executor(), boardService),
        acceptRetry(io) {}

  asio::io_context& io;
  const DaemonOptions& options;
  Api& api;
  BoardService& service;
  tcp::acceptor acceptor;
  EventHub events;  // every event stream's changes, io thread only
#if MIRDANED_TLS
  std::unique_ptr<asio::ssl::context> tls;
#endif
  std::list<std::weak_ptr<Connection>> open;  // io thread only
  // Every accepted socket the server holds, from its accept (before any TLS handshake) to its
  // close.
  std::atomic<std::size_t> connections{0};
  std::weak_ptr<Shared> weakSelf;  // this, for the connections to hold a share of
  // After a failed accept (the descriptor table full, above all), the next waits: the listening
  // socket stays readable, and accepting again at once would spin.
  asio::steady_timer acceptRetry;
  std::chrono::milliseconds acceptBackoff{0};
  Episode acceptFailures;
  Episode overLimit;

  void accept();
  void retryAccept(const error_code& error);
  void serve(tcp::socket socket);
  void refuseAtOnce(tcp::socket socket);
};

namespace {

// Held from a socket's accept to its close, by its session and then by the event stream the
// session may hand the socket to: the server's count of the sockets it holds.
std::shared_ptr<void> seatFor(const std::shared_ptr<HttpServer::Shared>& shared) {
  shared->connections.fetch_add(1);
  return std::shared_ptr<void>(nullptr, [shared](void*) { shared->connections.fetch_sub(1); });
}

template <typename Stream>
class Session : public HttpServer::Connection,
                public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <typename... Layers>
  Session(std::shared_ptr<HttpServer::Shared> shared, std::string peer, Layers&&... layers)
      : shared_(std::move(shared)),
        seat_(seatFor(shared_)),
        peer_(std::move(peer)),
        stream_(std::forward<Layers>(layers)...) {}

  void start() {
#if MIRDANED_TLS
    if constexpr (kTls) {
      // The first bytes tell a TLS client from a plain HTTP one, which gets a word instead of a
      // failed handshake; the handshake is then fed what was read.
      lowest().expires_after(shared_->options.clientTimeout);
      lowest().async_read_some(
          buffer_.prepare(kHeaderBytesLimit),
          [self = this->shared_from_this()](error_code error, std::size_t read) {
            self->buffer_.commit(read);
            if (error) return self->closeNow();
            self->onFirstBytes();
          });
      return;
    }
#endif
    readRequest();
  }

  void shutDown(bool) override {
    closing_ = true;
    if (state_ == State::starting || state_ == State::reading) closeNow();
  }

 private:
#if MIRDANED_TLS
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;
#else
  static constexpr bool kTls = false;
#endif
  // handedOver: the stream belongs to an event stream now; the session only ends.
  enum class State { starting, reading, busy, writing, handedOver, closed };

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

#if MIRDANED_TLS
  void onFirstBytes() {
    if (state_ == State::closed) return;
    constexpr unsigned char kHandshakeRecord = 0x16;
    const auto* first = static_cast<const unsigned char*>(buffer_.data().data());
    if (buffer_.size() > 0 && first[0] != kHandshakeRecord) return refusePlainHttp();
    stream_.async_handshake(asio::ssl::stream_base::server, buffer_.data(),
                            [self = this->shared_from_this()](error_code error, std::size_t used) {
                              self->buffer_.consume(used);
                              if (error) return self->closeNow();
                              self->readRequest();
                            });
  }

  void refusePlainHttp() {
    state_ = State::writing;
    Response response(http::status::bad_request, 11);
    response.set(http::field::content_type, "text/plain");
    response.set(http::field::cache_control, "no-store");
    response.body() = "mirdaned serves HTTPS on this port: use https://\n";
    response.keep_alive(false);
    response.prepare_payload();
    auto text = std::make_shared<std::string>(wire(std::move(response)));
    shared_->api.requests().count(kUnmatchedRoute, "", 400);
    asio::async_write(lowest(), asio::buffer(*text),
                      [self = this->shared_from_this(), text](error_code, std::size_t) {
                        error_code ignored;
                        self->lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
                        self->closeNow();
                      });
  }
#endif

  void readRequest() {
    if (closing_) return closeNow();
    state_ = State::reading;
    answered_ = false;
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    parser_->header_limit(static_cast<std::uint32_t>(kHeaderBytesLimit));
    // One time limit for the whole request, header and body.
    lowest().expires_after(shared_->options.clientTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](error_code error, std::size_t) {
                              self->onHeader(error);
                            });
  }

  void onHeader(error_code error) {
    if (state_ == State::closed) return;
    if (error) return onReadError(error);
    try {
      const Request& header = parser_->get();
      keepAlive_ = header.keep_alive();
      HeaderCheck check = checkHeader(header);
      if (check.refusal) {
        return refuse(check.refusal->status, check.refusal->code, check.refusal->message);
      }
      if (check.wantsContinue && !parser_->is_done()) {
        asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                          [self = this->shared_from_this()](error_code failed, std::size_t) {
                            if (failed) return self->closeNow();
                            self->readBody();
                          });
        return;
      }
      readBody();
    } catch (const std::exception& failure) {
      fail(failure);
    }
  }

  void readBody() {
    if (state_ == State::closed) return;
    if (parser_->is_done()) return onRead({});
    http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](error_code error, std::size_t) { self->onRead(error); });
  }

  void refuse(http::status status, const std::string& code, const std::string& message) {
    keepAlive_ = false;
    shared_->api.requests().count(kUnmatchedRoute, "", static_cast<unsigned>(status));
    writeRefusal(errorResponse(status, code, message));
  }

  // The server's own refusals: without their body when the request read so far is a HEAD.
  void writeRefusal(Response response) {
    if (parser_ && parser_->is_header_done() && parser_->get().method() == http::verb::head) {
      response.body().clear();
    }
    write(std::move(response));
  }

  void onReadError(error_code error) {
    if (error == http::error::body_limit) {
      return refuse(http::status::payload_too_large, "body_too_large",
                    "the body is over " + std::to_string(kBodyLimit) + " bytes");
    }
    if (error == http::error::header_limit) {
      return refuse(http::status::request_header_fields_too_large, "headers_too_large",
                    "the request's header is over " + std::to_string(kHeaderBytesLimit) + " bytes");
    }
    if (error == beast::error::timeout) {
      // Nothing can be written to a client that has not finished sending within the time.
      logLine(Severity::info, "closed a connection from " + peer_ +
                                  ": no complete request within the client timeout");
      return closeNow();
    }
    if (error == http::error::end_of_stream || error == asio::error::eof ||
        error == asio::error::operation_aborted || error == asio::error::connection_reset) {
      return closeNow();
    }
    if (error.category() == http::make_error_code(http::error::bad_target).category()) {
      // Beast's own texts, which quote nothing that was sent.
      return refuse(http::status::bad_request, "malformed_request",
                    "the request is not valid HTTP/1.1: " + error.message());
    }
    closeNow();
  }

  void onRead(error_code error) {
    if (state_ == State::closed) return;
    if (error) return onReadError(error);
    try {
      Request request = parser_->release();
      // Again: a chunked body's trailer adds fields.
      if (static_cast<std::size_t>(std::distance(request.begin(), request.end())) >
          kHeaderFieldsLimit) {
        return refuse(
            http::status::request_header_fields_too_large, "headers_too_large",
            "the request has over " + std::to_string(kHeaderFieldsLimit) + " header fields");
      }
      state_ = State::busy;
      lowest().expires_never();
      auto self = this->shared_from_this();
      const auto executor = stream_.get_executor();
      Api::Dispatch dispatch =
          shared_->api.handle(request, peer_, [self, executor](Response response) {
            asio::post(executor, [self, response = std::move(response)]() mutable {
              self->write(std::move(response));
            });
          });
      if (dispatch.events) return startEvents(request.version());
      if (dispatch.reply) write(std::move(*dispatch.reply));
    } catch (const std::exception& failure) {
      fail(failure);
    }
  }

  // A failure while answering one request ends that request, never the daemon.
  void fail(const std::exception& failure) {
    logLine(Severity::error, "answered 500 to a request from " + peer_ +
                                 " that failed: " + quoted(failure.what(), 200));
    keepAlive_ = false;
    shared_->api.requests().count(kUnmatchedRoute, "", 500);
    writeRefusal(
        errorResponse(http::status::internal_server_error, "internal_error",
                      "mirdaned failed to answer this request; the failure is in its log"));
  }

  void write(Response response) {
    // One answer per request: a late answer after a failure's 500 is dropped.
    if (state_ == State::closed || state_ == State::handedOver || answered_) return;
    answered_ = true;
    state_ = State::writing;
    // An answer without a length (the event stream's head, to HEAD) ends with the connection.
    const bool delimited = response.has_content_length() || response.chunked();
    response.keep_alive(keepAlive_ && !closing_ && delimited);
    auto message = std::make_shared<Response>(std::move(response));
    lowest().expires_after(shared_->options.clientTimeout);
    http::async_write(stream_, *message,
                      [self = this->shared_from_this(), message](error_code error, std::size_t) {
                        if (error) return self->closeNow();
                        if (message->need_eof()) return self->closeGracefully();
                        self->readRequest();
                      });
  }

  // The stream, and the share of the server's connections, go to the event stream; the
  // session holds nothing more and ends with its last handler.
  void startEvents(unsigned version) {
    state_ = State::handedOver;
    auto events = std::make_shared<EventStream<Stream>>(
        std::move(stream_), shared_->service, shared_->events,
        EventStreamTimes{shared_->options.clientTimeout, shared_->options.heartbeat}, peer_,
        std::move(seat_));
    shared_->open.push_back(events);
    events->start(version);
  }

  // ---- closing

  void closeGracefully() {
    if constexpr (kTls) {
      // Marked closed before the TLS shutdown starts, so that late callbacks leave the stream
      // alone. The deadline bounds the wait for a client that does not take part, and the socket
      // is closed whatever the result.
      state_ = State::closed;
      lowest().expires_after(shared_->options.clientTimeout);
      stream_.async_shutdown(
          [self = this->shared_from_this()](error_code) { self->lowest().close(); });
    } else {
      error_code ignored;
      lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      closeNow();
    }
  }

  void closeNow() {
    if (state_ == State::handedOver) return;
    if (state_ == State::closed && !lowest().socket().is_open()) return;
    state_ = State::closed;
    lowest().close();
  }

  std::shared_ptr<HttpServer::Shared> shared_;
  std::shared_ptr<void> seat_;
  std::string peer_;
  Stream stream_;
  beast::flat_buffer buffer_{kHeaderBytesLimit + kBodyLimit};
  std::optional<http::request_parser<http::string_body>> parser_;
  State state_ = State::starting;
  bool closing_ = false;
  bool answered_ = false;
  bool keepAlive_ = true;
};

}  // namespace

void HttpServer::Shared::accept() {
  acceptor.async_accept([this](error_code error, tcp::socket socket) {
    if (error == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (error) return retryAccept(error);
    acceptBackoff = std::chrono::milliseconds(0);
    try {
      serve(std::move(socket));
    } catch (const std::exception& failure) {
      // The socket, moved into the connection or not, is closed by now; the next is taken.
      logLine(Severity::error, std::string("could not serve a connection: ") + failure.what());
    }
    accept();
  });
}

void HttpServer::Shared::retryAccept(const error_code& error) {
  using std::chrono::milliseconds;
  acceptBackoff = std::clamp(acceptBackoff * 2, milliseconds(100), milliseconds(1000));
  if (acceptFailures.starts()) {
    logLine(Severity::warning, "cannot accept connections: " + error.message() +
                                   "; trying again after 100 ms to 1 s (logged again after a "
                                   "minute without this failure)");
  }
  acceptRetry.expires_after(acceptBackoff);
  acceptRetry.async_wait([this](error_code cancelled) {
    if (cancelled || !acceptor.is_open()) return;
    accept();
  });
}

void HttpServer::Shared::serve(tcp::socket socket) {
  if (connections.load() >= options.maxConnections) return refuseAtOnce(std::move(socket));
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);  // each answer goes out whole at once
  const auto remote = socket.remote_endpoint(ignored);
  const std::string peer = remote.address().to_string();
  // The connection keeps what it shares with the server alive; the server outlives none.
  std::shared_ptr<Shared> keep = weakSelf.lock();
  open.remove_if([](const std::weak_ptr<Connection>& c) { return c.expired(); });
#if MIRDANED_TLS
  if (tls) {
    auto session = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
        keep, peer, std::move(socket), *tls);
    open.push_back(session);
    return session->start();
  }
#endif
  auto session = std::make_shared<Session<beast::tcp_stream>>(keep, peer, std::move(socket));
  open.push_back(session);
  session->start();
}

// A connection beyond the limit holds nothing: its descriptor is closed before anything waits
// for the client. A plain HTTP client is told why first, in a short answer the new socket's empty
// send buffer takes without waiting; a TLS client gets no handshake, which would need waiting.
void HttpServer::Shared::refuseAtOnce(tcp::socket socket) {
  if (overLimit.starts()) {
    logLine(Severity::warning, "refusing connections: " + std::to_string(connections.load()) +
                                   " are open, the most --max-connections " +
                                   std::to_string(options.maxConnections) +
                                   " allows (logged again after a minute without a refusal)");
  }
  error_code ignored;
#if MIRDANED_TLS
  if (tls) {
    socket.close(ignored);
    return;
  }
#endif
  Response answer = errorResponse(http::status::service_unavailable, "too_many_connections",
                                  "mirdaned serves " + std::to_string(options.maxConnections) +
                                      " connections at once; try again later");
  answer.keep_alive(false);
  const std::string text = wire(std::move(answer));
  socket.non_blocking(true, ignored);
  socket.write_some(asio::buffer(text), ignored);
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
  api.requests().count(kUnmatchedRoute, "", 503);
}

HttpServer::HttpServer(asio::io_context& io, const DaemonOptions& options, Api& api,
                       BoardService& service)
    : shared_(std::make_shared<Shared>(io, options, api, service)) {
  shared_->weakSelf = shared_;
#if MIRDANED_TLS
  if (options.tls()) {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use |
                         SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX* native = context->native_handle();
    // TLS 1.2 and 1.3, and in 1.2 only the forward-secret AEAD suites of a current
    // "intermediate" server profile. DHE would need dhparams, which are not configured. The
    // client's order decides, as that profile has it: every suite offered is strong, and a client
    // without AES hardware prefers ChaCha20.
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(native,
                                "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1 ||
        SSL_CTX_set_ciphersuites(native,
                                 "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                                 "TLS_CHACHA20_POLY1305_SHA256") != 1) {
      throw std::runtime_error("the TLS library refused mirdaned's protocol and cipher settings");
    }
    SSL_CTX_clear_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Read as secret files are (regular files, capped), then loaded from the bytes read.
    const FileContent certificate =
        readSecretFile("the TLS certificate", options.tlsCertificate, kPemFileLimit, false);
    if (!certificate.warning.empty()) logLine(Severity::warning, certificate.warning);
    FileContent key = readSecretFile("the TLS key", options.tlsKey, kPemFileLimit, true);
    if (!key.warning.empty()) logLine(Severity::warning, key.warning);
    error_code error;
    context->use_certificate_chain(asio::buffer(certificate.bytes), error);
    if (error) {
      throw std::runtime_error("cannot load the TLS certificate " + options.tlsCertificate + ": " +
                               error.message());
    }
    context->use_private_key(asio::buffer(key.bytes), asio::ssl::context::pem, error);
    OPENSSL_cleanse(key.bytes.data(), key.bytes.size());
    if (error) {
      throw std::runtime_error("cannot load the TLS key " + options.tlsKey + ": " +
                               error.message());
    }
    shared_->tls = std::move(context);
  }
#endif
}

HttpServer::~HttpServer() = default;

std::size_t HttpServer::connections() const { return shared_->connections.load(); }

tcp::endpoint HttpServer::start() {
  // make_address() parses numeric addresses and looks up no names, so "localhost" is translated by
  // hand.
  const std::string host =
      shared_->options.host == "localhost" ? "127.0.0.1" : shared_->options.host;
  const tcp::endpoint wanted(asio::ip::make_address(host), shared_->options.port);
  error_code error;
  tcp::acceptor& acceptor = shared_->acceptor;
  acceptor.open(wanted.protocol(), error);
  // Lets a restarted daemon bind while connections of the previous one are still in TIME_WAIT.
  // Each step runs only if those before it succeeded, so `error` holds the first failure.
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(wanted, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    std::ostringstream where;
    where << wanted;
    throw std::runtime_error("cannot listen on " + where.str() + ": " + error.message());
  }
  shared_->accept();
  return acceptor.local_endpoint();
}

void HttpServer::beginShutdown() {
  error_code ignored;
  shared_->acceptor.close(ignored);
  shared_->acceptRetry.cancel();
  for (const auto& weak : shared_->open) {
    if (auto connection = weak.lock()) connection->shutDown(false);
  }
}

void HttpServer::endShutdown() {
  shared_->events.takeChanges();  // the streams send the boards' last changes, then close
  for (const auto& weak : shared_->open) {
    if (auto connection = weak.lock()) connection->shutDown(true);
  }
  shared_->open.clear();
}

}  // namespace mirdane::daemon
