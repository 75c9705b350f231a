// mirdaned's board service and HTTP server over the real mirdane.dll under Wine: the boards are
// simulated ones behind named pipes, listed by the substitute setupapi.dll beside this program,
// so every request reaches a board through the DLL's real CreateFileW, WriteFile and ReadFile.
// The server listens on a loopback port the system picks and is driven by a Beast client.
// Asio's headers must come before windows.h (winsock2.h must precede it).
// clang-format off
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <windows.h>
// clang-format on

#include <array>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "access_token.h"
#include "api.h"
#include "board_service.h"
#include "common/board_library.h"
#include "daemon_options.h"
#include "device_list.h"
#include "http_server.h"
#include "library_under_test.h"
#include "pipe_board.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using nlohmann::json;
using pipe_board::PipeBoard;
using namespace std::chrono_literals;

const std::wstring kSeries0Board1 = L"HID\\VID_6B4D&PID_1A21&REV_0100";
const std::wstring kSeries1Board2 = L"HID\\VID_6B4D&PID_1A36&REV_0100";

device_list::DeviceList& devices() {
  static device_list::DeviceList list;
  return list;
}

struct Answer {
  unsigned status = 0;
  json body;
};

class DaemonOnPipeBoards : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(devices().ready()) << "setupapi.dll beside the test is not the substitute";
    board01.setStates({0, 1, 0, 1, 0, 0, 0, 0, 0});
    plug({{{kSeries0Board1}, board01.path()}, {{kSeries1Board2}, board12.path()}});
    ASSERT_TRUE(dll.load(library_under_test::programDirectory() + L"..\\mirdane.dll"));
    library.open = dll.open;
    library.close = dll.close;
    library.writeOne = dll.writeOne;
    library.writeAll = dll.writeAll;
    library.read = dll.read;
    // A short poll and rescan, so an unplug and a re-plug show within the waits below.
    service = std::make_unique<mirdane::daemon::BoardService>(
        library, mirdane::daemon::ServiceOptions{100ms, 200ms},
        [](mirdane::daemon::Severity, const std::string&) {});
    api = std::make_unique<mirdane::daemon::Api>(*service, token);
    options.port = 0;  // the system picks a free one
    server = std::make_unique<mirdane::daemon::HttpServer>(io, options, *api, *service);
    endpoint = server->start();
    ioThread = std::thread([this] { io.run(); });
  }

  void TearDown() override {
    if (server) {
      asio::post(io, [this] { server->beginShutdown(); });
      service->stop();
      asio::post(io, [this] { server->beginShutdown(); });
    }
    if (ioThread.joinable()) ioThread.join();
    server.reset();
    api.reset();
    service.reset();
    EXPECT_TRUE(dll.unload());
    devices().set({});
  }

  void plug(const std::vector<device_list::Entry>& entries) { devices().set(entries); }

  Answer call(http::verb method, const std::string& target, const std::string& body = "") {
    asio::io_context client;
    asio::ip::tcp::socket socket(client);
    socket.connect(endpoint);
    http::request<http::string_body> request(method, target, 11);
    request.set(http::field::host, "127.0.0.1");
    if (!body.empty()) request.set(http::field::content_type, "application/json");
    request.body() = body;
    request.prepare_payload();
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return {response.result_int(), json::parse(response.body())};
  }

  // The board's object in the list of boards, or null when it is not listed.
  json listed(const std::string& address) {
    const Answer answer = call(http::verb::get, "/api/v1/boards");
    for (const auto& board : answer.body.at("boards")) {
      if (board.at("address") == address) return board;
    }
    return nullptr;
  }

  // Polls the list until the board is listed with `status`; false after about five seconds.
  bool waitForStatus(const std::string& address, const std::string& status) {
    for (int round = 0; round < 250; ++round) {
      const json board = listed(address);
      if (board.is_object() && board.at("status") == status) return true;
      Sleep(20);
    }
    return false;
  }

  // Polls the list until the board reports `states`; false after about five seconds.
  bool waitForStates(const std::string& address, const json& states) {
    for (int round = 0; round < 250; ++round) {
      const json board = listed(address);
      if (board.is_object() && board.at("states") == states) return true;
      Sleep(20);
    }
    return false;
  }

  // True when the board received a write-one request for `index` (from 0) and `state`.
  static bool receivedWriteOne(const PipeBoard& board, std::uint8_t index, std::uint8_t state) {
    for (const auto& sent : board.requests()) {
      if (sent.bytes.size() >= 4 && sent.bytes[1] == 0x33 && sent.bytes[2] == index &&
          sent.bytes[3] == state) {
        return true;
      }
    }
    return false;
  }

  PipeBoard board01{5};
  PipeBoard board12{9};
  library_under_test::Library dll;
  mirdane::common::BoardLibrary library;  // the service keeps a reference to it
  mirdane::daemon::AccessToken token;
  mirdane::daemon::DaemonOptions options;  // the server keeps a reference to it
  asio::io_context io{1};
  std::unique_ptr<mirdane::daemon::BoardService> service;
  std::unique_ptr<mirdane::daemon::Api> api;
  std::unique_ptr<mirdane::daemon::HttpServer> server;
  asio::ip::tcp::endpoint endpoint;
  std::thread ioThread;
};

TEST_F(DaemonOnPipeBoards, ListsThePluggedBoardsWithTheStatesTheyReport) {
  ASSERT_TRUE(waitForStatus("0:1", "ok"));
  const Answer answer = call(http::verb::get, "/api/v1/boards");
  ASSERT_EQ(answer.status, 200u);
  std::vector<std::string> addresses;
  for (const auto& board : answer.body.at("boards")) addresses.push_back(board.at("address"));
  EXPECT_EQ(addresses, (std::vector<std::string>{"0:1", "1:2"}));
  const Answer first = call(http::verb::get, "/api/v1/boards/0:1");
  EXPECT_EQ(first.body.at("outputs"), 5);
  EXPECT_EQ(first.body.at("states"), json::parse("[0, 1, 0, 1, 0]"));
  EXPECT_EQ(first.body.at("status"), "ok");
  EXPECT_EQ(call(http::verb::get, "/api/v1/boards/1:2").body.at("outputs"), 9);
  EXPECT_EQ(call(http::verb::get, "/api/v1/boards/0:2").status, 409u);
}

TEST_F(DaemonOnPipeBoards, WritesReachTheBoardAndAnswerWithItsStatesReadBack) {
  const Answer on = call(http::verb::put, "/api/v1/boards/1:2/outputs/7", R"({"on": true})");
  ASSERT_EQ(on.status, 200u) << on.body.dump();
  EXPECT_TRUE(receivedWriteOne(board12, 6, 1));
  EXPECT_EQ(on.body.at("states"), json::parse("[0, 0, 0, 0, 0, 0, 1, 0, 0]"));

  const Answer all =
      call(http::verb::put, "/api/v1/boards/0:1/outputs", R"({"states": [1, 1, 0, 0, 1]})");
  ASSERT_EQ(all.status, 200u) << all.body.dump();
  EXPECT_EQ(all.body.at("states"), json::parse("[1, 1, 0, 0, 1]"));

  // A refused write sends nothing to the board.
  const std::size_t before = board01.requests().size();
  EXPECT_EQ(call(http::verb::put, "/api/v1/boards/0:1/outputs/6", R"({"on": true})").status, 404u);
  EXPECT_EQ(board01.requests().size(), before);
}

TEST_F(DaemonOnPipeBoards, APollSeesAChangeMadeByAnotherProgram) {
  ASSERT_TRUE(waitForStatus("0:1", "ok"));
  board01.setStates({1, 1, 1, 0, 0, 0, 0, 0, 0});
  EXPECT_TRUE(waitForStates("0:1", json::parse("[1, 1, 1, 0, 0]")));
}

TEST_F(DaemonOnPipeBoards, UnpluggedBoardGoesAbsentAndComesBackWhenPluggedAgain) {
  ASSERT_TRUE(waitForStatus("0:1", "ok"));
  board01.unplug();
  plug({{{kSeries1Board2}, board12.path()}});
  EXPECT_TRUE(waitForStatus("0:1", "absent"));
  const Answer refused = call(http::verb::put, "/api/v1/boards/0:1/outputs/1", R"({"on": true})");
  EXPECT_EQ(refused.status, 409u) << refused.body.dump();
  // The other board is not held up by it.
  EXPECT_EQ(call(http::verb::put, "/api/v1/boards/1:2/outputs/1", R"({"on": true})").status, 200u);

  PipeBoard again(5);
  plug({{{kSeries0Board1}, again.path()}, {{kSeries1Board2}, board12.path()}});
  EXPECT_TRUE(waitForStatus("0:1", "ok"));
  EXPECT_EQ(call(http::verb::put, "/api/v1/boards/0:1/outputs/2", R"({"on": true})").status, 200u);
  EXPECT_TRUE(receivedWriteOne(again, 1, 1));
}

TEST_F(DaemonOnPipeBoards, SilentBoardIsNotAnsweringUntilItAnswersAgain) {
  ASSERT_TRUE(waitForStatus("1:2", "ok"));
  board12.setSilent(true);
  const Answer refused = call(http::verb::put, "/api/v1/boards/1:2/outputs/3", R"({"on": true})");
  EXPECT_EQ(refused.status, 503u) << refused.body.dump();
  EXPECT_EQ(listed("1:2").at("status"), "not answering");
  board12.setSilent(false);
  EXPECT_TRUE(waitForStatus("1:2", "ok"));
  EXPECT_EQ(call(http::verb::put, "/api/v1/boards/1:2/outputs/3", R"({"on": true})").status, 200u);
}

}  // namespace
