// libFuzzer target for mirdaned's request path: the input bytes are what a client sent on one
// connection. They go through Beast's request parser with the server's limits, then each request
// the parser completes goes to the API twice, once as a daemon without a token file answers it and
// once as one with a token file does, both on one board service over the simulated boards (nine
// present, 0:3 absent). Every answer must come (a board's within 10 s), must not be a 500,
// must stay within a sane size, and a JSON answer must be JSON (an error one with its code and
// message). An exception leaving the API, a missing or doubled answer, or a bad answer aborts
// with a description.
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "api.h"
#include "board/slot_table.h"
#include "http_server.h"
#include "linked_board_library.h"
#include "platform/sim/sim_world.h"

namespace {

using namespace mirdane;
using namespace mirdane::daemon;
using namespace std::chrono_literals;

// The token the guarded daemon's token file holds (the seeds send it).
constexpr const char* kToken = "fuzz-token-5d2e";
// Far above any answer the daemon has reason to send: the panel and the document are about 20 KB,
// the metrics (every label from a fixed set) far less.
constexpr std::size_t kAnswerLimit = 256 * 1024;
// A board's answer comes from its worker; the simulated boards answer in microseconds. Longer than
// any deadline the daemon itself gives a request waiting for its board.
constexpr auto kBoardAnswerBound = 10s;
// Requests one input may hold, one after the other on the connection.
constexpr int kRequestsPerInput = 4;

// Where a find is reported: standard error as it was at the start, which the test closes for the
// target (-close_fd_mask=2) once this copy is taken.
int reportFd = 2;

[[noreturn]] void fail(const std::string& what, const std::string& context) {
  dprintf(reportFd, "mirdane_fuzz_requests: %s\n  request: %s\n", what.c_str(), context.c_str());
  std::abort();
}

// The request line, for a find's report.
std::string describe(const Request& request) {
  std::string text(request.method_string());
  text += " ";
  text += std::string(request.target());
  return text;
}

// The token file lives only as long as it takes to read it.
std::unique_ptr<AccessToken> guardedToken() {
  std::string folder =
      (std::filesystem::temp_directory_path() / "mirdane-fuzz-token-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) fail("cannot create a temporary folder", folder);
  const std::string file = folder + "/token";
  std::ofstream(file) << kToken << "\n";
  auto token = std::make_unique<AccessToken>(file);
  std::filesystem::remove_all(folder);
  return token;
}

struct Daemon {
  common::BoardLibrary library = test_support::linkedSimulatedLibrary();
  std::unique_ptr<BoardService> service;
  AccessToken open;
  std::unique_ptr<AccessToken> guarded = guardedToken();
  std::unique_ptr<Api> openApi;
  std::unique_ptr<Api> guardedApi;

  Daemon() {
    sim::reset();
    sim::setRecording(false);  // the simulator's call log would grow with every exchange
    attachProcess();
    // Board 0:3 is absent, as in the HTTP tests' refusals, so its answers are tried too.
    for (const BoardAddress& board : common::allBoardAddresses()) {
      if (!(board == BoardAddress{0, 3})) sim::addDemoBoard(board.series, board.boardNumber);
    }
    // Short intervals: the poll and the rescan run between inputs, nothing waits on them.
    service = std::make_unique<BoardService>(library, ServiceOptions{50ms, 100ms},
                                             [](Severity, const std::string&) {});
    service->awaitFirstOpens();
    openApi = std::make_unique<Api>(*service, open);
    guardedApi = std::make_unique<Api>(*service, *guarded);
  }
};

Daemon& theDaemon() {
  static Daemon instance;
  return instance;
}

void checkAnswer(const Response& answer, const Request& request, const char* which) {
  const std::string context = describe(request) + " (" + which + ")";
  const unsigned status = answer.result_int();
  if (status < 200 || status > 599) fail("status " + std::to_string(status), context);
  if (status == 500) fail("status 500: " + answer.body().substr(0, 500), context);
  if (answer.body().size() > kAnswerLimit) {
    fail("an answer of " + std::to_string(answer.body().size()) + " bytes", context);
  }
  // A HEAD answer has the length of the GET answer and no body.
  if (request.method() == http::verb::head) return;
  const auto length = answer.find(http::field::content_length);
  if (length != answer.end() && length->value() != std::to_string(answer.body().size())) {
    fail("Content-Length " + std::string(length->value()) + " for a body of " +
             std::to_string(answer.body().size()) + " bytes",
         context);
  }
  const auto type = answer.find(http::field::content_type);
  if (type == answer.end() || type->value().substr(0, 16) != "application/json") return;
  const nlohmann::json body = nlohmann::json::parse(answer.body(), nullptr, false);
  if (body.is_discarded()) fail("a JSON answer that is not JSON: " + answer.body(), context);
  if (status >= 400) {
    const auto error = body.find("error");
    if (error == body.end() || !error->is_object() || !error->contains("code") ||
        !(*error)["code"].is_string() || !error->contains("message") ||
        !(*error)["message"].is_string() || (*error)["message"].get<std::string>().empty()) {
      fail("an error answer without its code and message: " + answer.body(), context);
    }
  }
}

void handle(Api& api, const Request& request, const char* which) {
  auto answered = std::make_shared<std::promise<Response>>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  std::future<Response> later = answered->get_future();
  Api::Dispatch dispatch;
  try {
    dispatch = api.handle(request, "127.0.0.1:40000", [answered, calls](Response response) {
      if (calls->fetch_add(1) == 0) answered->set_value(std::move(response));
    });
  } catch (const std::exception& error) {
    fail(std::string("an exception left the API: ") + error.what(),
         describe(request) + " (" + which + ")");
  } catch (...) {
    fail("an exception of unknown type left the API", describe(request) + " (" + which + ")");
  }
  if (dispatch.events) return;  // the server would open the event stream
  if (dispatch.reply) return checkAnswer(*dispatch.reply, request, which);
  if (later.wait_for(kBoardAnswerBound) != std::future_status::ready) {
    fail("no answer from the board within 10 s", describe(request) + " (" + which + ")");
  }
  checkAnswer(later.get(), request, which);
  if (calls->load() != 1) fail("answered twice", describe(request) + " (" + which + ")");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  reportFd = dup(2);
  if (reportFd < 0) reportFd = 2;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Daemon& d = theDaemon();
  const char* next = reinterpret_cast<const char*>(data);
  std::size_t left = size;
  for (int i = 0; i < kRequestsPerInput && left > 0; ++i) {
    // As the server reads each request: a parser of its own, with the server's limits.
    http::request_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(kBodyLimit);
    parser.header_limit(static_cast<std::uint32_t>(kHeaderBytesLimit));
    boost::system::error_code error;
    while (!parser.is_done() && left > 0) {
      const std::size_t used = parser.put(boost::asio::buffer(next, left), error);
      next += used;
      left -= used;
      if (error || used == 0) break;
    }
    // A request the parser refused is answered by the server (400, 413 or 431) and its connection
    // closed; one it has not finished waits for more bytes, which this input does not have.
    if (error || !parser.is_done()) break;
    Request request = parser.release();
    if (static_cast<std::size_t>(std::distance(request.begin(), request.end())) >
        kHeaderFieldsLimit) {
      break;  // the server's refusal, 431
    }
    handle(*d.openApi, request, "without a token file");
    handle(*d.guardedApi, request, "with a token file");
    if (!request.keep_alive()) break;
  }
  return 0;
}
