// mirdaned through the real libmirdane.so on boards faked under umockdev: a board unplugged while
// the daemon serves goes absent in the API and in the event stream and comes back when plugged in
// again; a board that stops answering is reported with 503. curl is the client, each request
// bounded by --max-time, so a request that hung would fail the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_program.h"
#include "fake_board.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using fake_hid::FakeBoard;

// mirdaned as a child of this process (which answers for the faked boards), its log read on a
// thread.
class DaemonChild {
 public:
  explicit DaemonChild(const std::vector<std::string>& arguments) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) throw std::runtime_error("no pipe");
    std::vector<std::string> words = {MIRDANED_PROGRAM};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // Its instance lock and its state in a folder of its own, not the user's runtime directory
    // nor /var/lib/mirdaned, which other tests' daemons (and the user's own) use.
    char folder[] = "/tmp/mirdaned-unplug-XXXXXX";
    if (mkdtemp(folder) == nullptr) throw std::runtime_error("no temporary folder");
    folder_ = folder;
    std::vector<std::string> variables = {"RUNTIME_DIRECTORY=" + folder_,
                                          "STATE_DIRECTORY=" + folder_};
    for (char** variable = environ; *variable != nullptr; ++variable) {
      const std::string text(*variable);
      if (text.rfind("RUNTIME_DIRECTORY=", 0) != 0 && text.rfind("STATE_DIRECTORY=", 0) != 0)
        variables.push_back(*variable);
    }
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(pipeEnds[1], 2);
      close(pipeEnds[0]);
      close(pipeEnds[1]);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(pipeEnds[1]);
    log_ = pipeEnds[0];
    reader_ = std::thread([this] { readLog(); });
  }

  ~DaemonChild() {
    if (pid_ > 0) stop();
  }

  // The port of "listening on http://127.0.0.1:PORT"; 0 when it did not come.
  int port() {
    const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+))");
    std::string text;  // what the match points into
    std::smatch match;
    const bool found = FakeBoard::waitFor(
        [&] {
          text = log();
          return std::regex_search(text, match, listening);
        },
        20s);
    return found ? std::stoi(match[1]) : 0;
  }

  pid_t pid() const { return pid_; }
  // Its runtime directory.
  const std::string& folder() const { return folder_; }

  std::string log() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

  // SIGTERM; the exit status, -1 when it did not exit by itself.
  int stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    reader_.join();
    close(log_);
    std::filesystem::remove_all(folder_);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  void readLog() {
    char chunk[4096];
    for (ssize_t got; (got = read(log_, chunk, sizeof chunk)) > 0;) {
      const std::lock_guard<std::mutex> lock(mutex_);
      text_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  pid_t pid_ = -1;
  int log_ = -1;
  std::string folder_;
  std::thread reader_;
  std::mutex mutex_;
  std::string text_;
};

struct Answer {
  int curl = -1;  // curl's exit status: 28 when --max-time ran out
  int status = 0;
  std::string body;
};

// One request through curl, bounded to five seconds. The sanitizer's runtime and umockdev are
// kept out of curl.
Answer curl(int port, const std::string& method, const std::string& path,
            const std::string& body = "", const std::string& maxTime = "5") {
  std::vector<std::string> arguments = {
      "/usr/bin/curl", "-sS", "-N", "--max-time", maxTime, "-X", method, "-w", "\n%{http_code}"};
  if (!body.empty()) arguments.insert(arguments.end(), {"-d", body});
  arguments.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  fake_hid::ChildOptions options;
  options.environment = {"LD_PRELOAD="};
  const fake_hid::ChildResult result = fake_hid::runChild(arguments, options);
  Answer answer;
  answer.curl = result.status;
  const std::size_t newline = result.out.rfind('\n');
  if (newline == std::string::npos) return answer;
  answer.body = result.out.substr(0, newline);
  answer.status = std::atoi(result.out.c_str() + newline + 1);
  return answer;
}

fake_hid::DeviceSpec boardSpec(unsigned node) {
  fake_hid::DeviceSpec spec;
  spec.node = node;
  spec.product = 0x1A21;  // board 0:1
  return spec;
}

TEST(DaemonOnFakeBoards, AnUnpluggedBoardGoesAbsentAndComesBack) {
  FakeBoard board(boardSpec(70), 5);
  DaemonChild daemon({"--listen", "127.0.0.1:0", "--poll", "100ms", "--rescan", "200ms"});
  const int port = daemon.port();
  ASSERT_NE(port, 0) << daemon.log();
  // It holds the boards' lock, which names it, in the runtime directory it was given.
  std::ifstream lock(daemon.folder() + "/mirdaned.lock");
  std::string lockText((std::istreambuf_iterator<char>(lock)), std::istreambuf_iterator<char>());
  EXPECT_EQ(lockText, std::to_string(daemon.pid()) + "\n");

  Answer first = curl(port, "PUT", "/api/v1/boards/0:1/outputs/2", R"({"on": true})");
  ASSERT_EQ(first.status, 200) << first.body << daemon.log();
  EXPECT_NE(first.body.find(R"("states":[0,1,0,0,0],"status":"ok")"), std::string::npos)
      << first.body;

  // The event stream, read while the board goes and comes back.
  Answer events;
  std::thread stream([&] { events = curl(port, "GET", "/api/v1/events", "", "12"); });
  ASSERT_TRUE(FakeBoard::waitFor(
      [&] {
        return curl(port, "GET", "/metrics").body.find("mirdaned_event_subscribers 1") !=
               std::string::npos;
      },
      10s));

  board.unplug();
  ASSERT_TRUE(FakeBoard::waitFor(
      [&] { return curl(port, "GET", "/api/v1/boards/0:1").status == 409; }, 10s))
      << daemon.log();
  const Answer refused = curl(port, "PUT", "/api/v1/boards/0:1/outputs/1", R"({"on": true})");
  EXPECT_EQ(refused.curl, 0);
  EXPECT_EQ(refused.status, 409);
  EXPECT_NE(refused.body.find("board 0:1 is absent (it does not open)"), std::string::npos);
  const Answer listing = curl(port, "GET", "/api/v1/boards");
  EXPECT_NE(listing.body.find(R"("status":"absent")"), std::string::npos) << listing.body;

  board.plugIn();
  ASSERT_TRUE(FakeBoard::waitFor(
      [&] { return curl(port, "GET", "/api/v1/boards/0:1").status == 200; }, 10s))
      << daemon.log();
  EXPECT_EQ(curl(port, "POST", "/api/v1/boards/0:1/outputs/5/toggle").status, 200);

  stream.join();
  EXPECT_EQ(events.curl, 28) << daemon.log();  // ended by --max-time: the stream stays open
  const std::size_t absent = events.body.find(R"("status":"absent")");
  ASSERT_NE(absent, std::string::npos) << events.body;
  EXPECT_NE(events.body.find(R"("status":"ok")", absent), std::string::npos) << events.body;
  EXPECT_NE(daemon.log().find("board 0:1: absent"), std::string::npos) << daemon.log();
  EXPECT_EQ(daemon.stop(), 0) << daemon.log();
  EXPECT_FALSE(board.hasClient());  // the daemon closed the board
}

TEST(DaemonOnFakeBoards, ABoardThatStopsAnsweringIsReported) {
  FakeBoard board(boardSpec(71), 5);
  DaemonChild daemon({"--listen", "127.0.0.1:0", "--poll", "1h"});
  const int port = daemon.port();
  ASSERT_NE(port, 0) << daemon.log();
  ASSERT_EQ(curl(port, "GET", "/api/v1/boards/0:1").status, 200);

  board.setSilent(true);
  const Answer failed = curl(port, "PUT", "/api/v1/boards/0:1/outputs/3", R"({"on": true})");
  EXPECT_EQ(failed.curl, 0);
  EXPECT_EQ(failed.status, 503);
  EXPECT_NE(failed.body.find("board 0:1 is not answering (writeRelayOutput failed)"),
            std::string::npos)
      << failed.body;
  const Answer listed = curl(port, "GET", "/api/v1/boards");
  EXPECT_NE(listed.body.find(R"("last_error":"writeRelayOutput failed")"), std::string::npos)
      << listed.body;
  EXPECT_NE(listed.body.find(R"("status":"not answering")"), std::string::npos) << listed.body;

  board.setSilent(false);
  const Answer again = curl(port, "PUT", "/api/v1/boards/0:1/outputs/3", R"({"on": true})");
  EXPECT_EQ(again.status, 200) << again.body << daemon.log();
  EXPECT_NE(again.body.find(R"("states":[0,0,1,0,0],"status":"ok")"), std::string::npos)
      << again.body;
  EXPECT_EQ(daemon.stop(), 0) << daemon.log();
}

}  // namespace
