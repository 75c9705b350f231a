// An event stream whose client reads late, on a loopback connection with small socket buffers
// on both sides: what the sockets cannot hold waits in the stream, and when the client reads,
// every change arrives whole and in order. (With the system's own buffer sizes, loopback takes
// hundreds of kilobytes before a write has to wait.)
#include "event_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "linked_board_library.h"
#include "simulated_machine.h"

namespace mirdane::daemon {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const BoardAddress kFive{0, 1};

// Runs an io_context until join(), or stops it when the test ends first.
class IoThread {
 public:
  explicit IoThread(asio::io_context& io) : io_(io), thread_([&io] { io.run(); }) {}
  ~IoThread() {
    if (!thread_.joinable()) return;
    io_.stop();
    thread_.join();
  }
  void join() { thread_.join(); }

 private:
  asio::io_context& io_;
  std::thread thread_;
};

TEST(EventStreamTest, AClientThatReadsLateGetsEveryChangeWholeAndInOrder) {
  mirdane::testing::attachToDemoBoards();
  common::BoardLibrary library = test_support::linkedSimulatedLibrary();
  {
    BoardService service(library, ServiceOptions{10s, 10s}, [](Severity, const std::string&) {});
    service.awaitFirstOpens();
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    EventHub hub(io.get_executor(), service);

    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    client.open(tcp::v4());
    client.set_option(asio::socket_base::receive_buffer_size(4096));
    client.connect(acceptor.local_endpoint());
    const timeval bound{10, 0};  // a stream that stalls fails the test, not hangs it
    setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    tcp::socket served = acceptor.accept();
    served.set_option(asio::socket_base::send_buffer_size(4096));
    served.set_option(tcp::no_delay(true));  // as the server sets it
    auto stream = std::make_shared<EventStream<boost::beast::tcp_stream>>(
        boost::beast::tcp_stream(std::move(served)), service, hub, EventStreamTimes{10s, 1h},
        "the test", nullptr);
    IoThread running(io);
    asio::post(io, [stream] { stream->start(11); });
    for (int i = 0; i < 1000 && service.subscriberCount() == 0; ++i)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(service.subscriberCount(), 1u);  // the stream follows the changes from here on

    // Far more than the two small buffers hold, less than a stream may owe its client.
    const int writes = 300;
    for (int i = 0; i < writes; ++i) {
      ASSERT_EQ(service.call(kFive, Command::setOne(1, i % 2 == 0)).outcome, Outcome::ok);
    }
    std::string received;
    std::vector<int> states;
    std::array<char, 4096> chunk{};
    while (states.size() < static_cast<std::size_t>(writes)) {
      const ssize_t got = ::recv(client.native_handle(), chunk.data(), chunk.size(), 0);
      ASSERT_GT(got, 0) << "the stream ended or stalled after " << states.size() << " changes";
      received.append(chunk.data(), static_cast<std::size_t>(got));
      const std::size_t head = received.find("\r\n\r\n");
      ASSERT_NE(head, std::string::npos);
      ASSERT_EQ(received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
      states.clear();
      std::size_t start = head + 4;
      for (std::size_t end; (end = received.find("\n\n", start)) != std::string::npos;
           start = end + 2) {
        const std::string event = received.substr(start, end - start);
        const std::string prefix = "event: board\ndata: ";
        ASSERT_EQ(event.rfind(prefix, 0), 0u) << event;
        const auto data = nlohmann::json::parse(event.substr(prefix.size()));  // whole
        if (data.at("cause") == "api" && data.at("board").at("address") == "0:1") {
          states.push_back(data.at("board").at("states").at(0).get<int>());
        }
      }
    }
    std::vector<int> expected;
    for (int i = 0; i < writes; ++i) expected.push_back(i % 2 == 0 ? 1 : 0);
    EXPECT_EQ(states, expected);

    client.close();  // the stream notices, closes and leaves the hub
    work.reset();
    running.join();
    EXPECT_EQ(service.subscriberCount(), 0u);
  }
  detachProcess();
  sim::reset();
}

}  // namespace
}  // namespace mirdane::daemon
