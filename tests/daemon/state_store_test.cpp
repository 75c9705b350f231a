// The state store on a folder of the test's own: what one store sets, the next one loads; a file
// that is not one of ours loads as nothing; a process killed while writing leaves one whole state.
#include "state_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audit_log.h"  // utcTimeFromText
#include "log_lines.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#endif

namespace mirdane::daemon {
namespace {

namespace fs = std::filesystem;

WallClock::time_point at(const std::string& text) { return utcTimeFromText(text).value(); }

using Lines = LogLines;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Every output of every board.
std::vector<OutputRef> everyOutput() {
  std::vector<OutputRef> outputs;
  for (const BoardAddress& board : common::allBoardAddresses()) {
    for (int output = 1; output <= common::outputsOf(board.series); ++output) {
      outputs.push_back(OutputRef{board, output});
    }
  }
  return outputs;
}

// Two whole states of every output that share no entry, so that a mix of them shows.
OutputMemory stateA(std::size_t i) {
  return OutputMemory{true, at("2027-01-02T10:00:00.000Z") + std::chrono::milliseconds(i),
                      std::nullopt};
}
OutputMemory stateB(std::size_t i) {
  return OutputMemory{false, std::nullopt,
                      at("2027-01-03T11:00:00.000Z") + std::chrono::milliseconds(i)};
}

class StateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ =
        fs::temp_directory_path() /
        ("mirdaned-store-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directory(folder_);
  }
  void TearDown() override {
#if !defined(_WIN32)
    chmod(folder_.c_str(), 0700);
#endif
    fs::remove_all(folder_);
  }

  fs::path file() const { return folder_ / "outputs.json"; }

  // The files in the folder other than outputs.json.
  std::vector<std::string> strayFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      if (entry.path().filename() != "outputs.json")
        names.push_back(entry.path().filename().string());
    }
    return names;
  }

  fs::path folder_;
};

TEST_F(StateStoreTest, WhatOneStoreSetsTheNextLoads) {
  const OutputRef heater{{0, 1}, 3};
  const OutputRef pump{{1, 5}, 9};
  const OutputRef cleared{{0, 2}, 1};
  const OutputMemory heaterMemory{true, at("2027-01-02T10:00:00.123Z"), std::nullopt};
  const OutputMemory pumpMemory{false, std::nullopt, at("2027-01-02T09:59:59.999Z")};
  Lines lines;
  {
    StateStore store(folder_.string(), lines.sink());
    store.set(heater, heaterMemory);
    store.set(pump, pumpMemory);
    store.set(cleared, OutputMemory{true, std::nullopt, std::nullopt});
    store.set(cleared, OutputMemory{});
    EXPECT_EQ(store.get(heater), heaterMemory);
  }
  const nlohmann::json document = nlohmann::json::parse(readFile(file()));
  EXPECT_EQ(document["format"], 1);
  EXPECT_EQ(document["outputs"]["0:1/3"], (nlohmann::json{{"last_set", "on"},
                                                          {"off_at", "2027-01-02T10:00:00.123Z"},
                                                          {"pulse_end", nullptr}}));
  EXPECT_FALSE(document["outputs"].contains("0:2/1"));

  StateStore again(folder_.string(), lines.sink());
  EXPECT_EQ(again.get(heater), heaterMemory);
  EXPECT_EQ(again.get(pump), pumpMemory);
  EXPECT_EQ(again.get(cleared), OutputMemory{});
  EXPECT_EQ(again.get(OutputRef{{0, 1}, 4}), OutputMemory{});
  EXPECT_EQ(lines.of(Severity::warning), std::vector<std::string>{});
  EXPECT_EQ(strayFiles(), std::vector<std::string>{});
}

TEST_F(StateStoreTest, AFileNotOfOursIsNothingToRestore) {
  const std::string good =
      R"({"format": 1, "outputs": {"0:1/1": {"last_set": "on", "off_at": null, "pulse_end": null}, )"
      R"("1:5/9": {"last_set": "off", "off_at": "2027-01-02T10:00:00.000Z", "pulse_end": null}}})";
  const auto withEntry = [](const std::string& entry) {
    return R"({"format": 1, "outputs": {"0:1/1": {"last_set": "on"}, )" + entry + "}}";
  };
  struct Case {
    const char* what;
    std::string content;  // the file's; "" for a directory in its place
    const char* said;     // in the warning
  };
  const std::vector<Case> cases = {
      {"not JSON", "on", "is not JSON"},
      {"cut short", good.substr(0, good.size() / 2), "is not JSON"},
      {"empty", " ", "is not JSON"},
      {"an array", "[1, 2]", "is not an object with \"format\" and \"outputs\""},
      {"another format", R"({"format": 2, "outputs": {}})", "has format 2"},
      {"outputs a list", R"({"format": 1, "outputs": []})", "\"outputs\" that is not an object"},
      {"no such board", withEntry(R"("2:1/1": {"last_set": "on"})"), "entry \"2:1/1\""},
      {"beyond the board", withEntry(R"("0:1/6": {"last_set": "on"})"), "entry \"0:1/6\""},
      {"not a state", withEntry(R"("0:1/2": {"last_set": "yes"})"), "last_set is \"yes\""},
      {"not a time", withEntry(R"("0:1/2": {"off_at": "soon"})"), "off_at is \"soon\""},
      {"no such day", withEntry(R"("0:1/2": {"pulse_end": "2027-02-29T00:00:00.000Z"})"),
       "pulse_end is"},
      {"unknown key", withEntry(R"("0:1/2": {"last_set": "on", "extra": 1})"), "unknown key"},
      {"entry a number", withEntry(R"("0:1/2": 1)"), "is not an object"},
      {"a directory", "", "is not a file"},
  };
  {  // The good file itself loads: each bad one differs from it only where it says.
    writeFile(file(), good);
    Lines lines;
    StateStore store(folder_.string(), lines.sink());
    EXPECT_EQ(store.get(OutputRef{{0, 1}, 1}).lastSet, true);
    EXPECT_EQ(lines.of(Severity::warning), std::vector<std::string>{});
  }
  for (const Case& bad : cases) {
    SCOPED_TRACE(bad.what);
    fs::remove_all(file());
    if (bad.content.empty()) {
      fs::create_directory(file());
    } else {
      writeFile(file(), bad.content);
    }
    Lines lines;
    StateStore store(folder_.string(), lines.sink());
    for (const OutputRef& output : everyOutput()) {
      ASSERT_EQ(store.get(output), OutputMemory{}) << outputRefText(output);
    }
    const std::vector<std::string> warnings = lines.of(Severity::warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(file().string()), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find(bad.said), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("nothing to restore"), std::string::npos) << warnings[0];
  }
}

TEST_F(StateStoreTest, BoardsSetAtOnce) {
  const std::vector<OutputRef> outputs = everyOutput();
  {
    StateStore store(folder_.string(), nullptr);
    std::vector<std::thread> boards;
    for (std::size_t t = 0; t < 4; ++t) {
      boards.emplace_back([&store, &outputs, t] {
        for (int round = 0; round < 50; ++round) {
          for (std::size_t i = t; i < outputs.size(); i += 4) {
            store.set(outputs[i], round % 2 == 0 ? stateB(i) : stateA(i));
          }
          if (round % 10 == 0) store.flush();
        }
      });
    }
    for (std::thread& board : boards) board.join();
  }
  StateStore again(folder_.string(), nullptr);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    ASSERT_EQ(again.get(outputs[i]), stateA(i)) << outputRefText(outputs[i]);
  }
}

TEST_F(StateStoreTest, WritesOnlyWhatChanged) {
  const OutputRef output{{0, 3}, 2};
  const OutputMemory on{true, std::nullopt, std::nullopt};
  StateStore store(folder_.string(), nullptr);
  store.set(output, on);
  store.flush();
  // A second name for the file written: a new write puts another file in its place.
  const fs::path seen = folder_ / "seen";
  fs::create_hard_link(file(), seen);
  store.set(output, on);
  store.flush();
  EXPECT_TRUE(fs::equivalent(file(), seen)) << "written again without a change";
  store.set(output, OutputMemory{false, std::nullopt, std::nullopt});
  store.flush();
  EXPECT_FALSE(fs::equivalent(file(), seen)) << "a change was not written";
}

TEST_F(StateStoreTest, MakesAMissingFolderWhoseParentExists) {
  const fs::path inner = folder_ / "state";
  const OutputRef output{{1, 1}, 7};
  const OutputMemory on{true, std::nullopt, std::nullopt};
  {
    Lines lines;
    StateStore store(inner.string(), lines.sink());
    store.set(output, on);
    store.flush();
    EXPECT_EQ(lines.of(Severity::warning), std::vector<std::string>{});
#if !defined(_WIN32)
    EXPECT_EQ(fs::status(inner).permissions(), static_cast<fs::perms>(0750));
#endif
  }
  EXPECT_EQ(StateStore(inner.string(), nullptr).get(output), on);

  // Without the parent nothing is made, and both that and the writes that fail are said once.
  const fs::path lost = folder_ / "none" / "state";
  Lines lines;
  {
    StateStore store(lost.string(), lines.sink());
    store.set(output, on);
    store.flush();
    store.set(output, OutputMemory{});
    store.flush();
  }
  EXPECT_FALSE(fs::exists(lost.parent_path()));
  const std::vector<std::string> warnings = lines.of(Severity::warning);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("cannot make the directory " + lost.string()), std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[1].find("cannot write " + (lost / "outputs.json").string()), std::string::npos)
      << warnings[1];
}

#if !defined(_WIN32)

// A store in a child process, writing state A then state B for every output, over and over, until
// killed. It says on `ready` once A is on the disk.
[[noreturn]] void writeUntilKilled(const std::string& folder, int ready) {
  StateStore store(folder, nullptr);
  const std::vector<OutputRef> outputs = everyOutput();
  bool said = false;
  for (;;) {
    for (const auto state : {stateA, stateB}) {
      std::vector<std::pair<OutputRef, OutputMemory>> all;
      for (std::size_t i = 0; i < outputs.size(); ++i) all.emplace_back(outputs[i], state(i));
      store.set(all);
      store.flush();
      const char byte = 'r';
      if (!said && ::write(ready, &byte, 1) != 1) ::_exit(3);
      said = true;
    }
  }
}

TEST_F(StateStoreTest, AKillWhileWritingLeavesTheOldStateOrTheNew) {
  const std::vector<OutputRef> outputs = everyOutput();
  // As a crash before this test's could have left it: not a state, whatever it holds.
  writeFile(folder_ / "outputs.json.tmp-1-1", R"({"format": 1, "outputs": {}})");
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      writeUntilKilled(folder_.string(), ready[1]);
    }
    ::close(ready[1]);
    char byte = 0;
    const ssize_t got = ::read(ready[0], &byte, 1);
    ::close(ready[0]);
    // Each round kills at another moment of the writes: 0 to 20 ms after the first.
    if (got == 1) std::this_thread::sleep_for(std::chrono::microseconds((round * 7919) % 20000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(got, 1) << "the writer ended early (status " << status << ")";
    ASSERT_TRUE(WIFSIGNALED(status));

    Lines lines;
    StateStore store(folder_.string(), lines.sink());
    EXPECT_EQ(lines.of(Severity::warning), std::vector<std::string>{});
    const bool isA = store.get(outputs[0]) == stateA(0);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      ASSERT_EQ(store.get(outputs[i]), isA ? stateA(i) : stateB(i))
          << outputRefText(outputs[i]) << " is of neither state, or of the other";
    }
    EXPECT_EQ(strayFiles(), std::vector<std::string>{}) << "a temporary file was left";
  }
}

// This process may write files of `bytes` at most while it lives: a write past that fails (EFBIG)
// instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &before_) != 0) throw std::runtime_error("no file size limit");
    handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = before_;
    limited.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) throw std::runtime_error("no file size limit");
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    ::signal(SIGXFSZ, handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit before_{};
  sighandler_t handler_ = SIG_DFL;
};

// The file system refuses the write (here: larger than the process may write): the old file stays,
// and the failure is said once, not once per change; a write that works again is said too.
TEST_F(StateStoreTest, AFailedWriteKeepsTheOldFileAndIsSaidOnce) {
  const std::vector<OutputRef> outputs = everyOutput();
  const auto all = [&outputs](OutputMemory (*state)(std::size_t)) {
    std::vector<std::pair<OutputRef, OutputMemory>> memories;
    for (std::size_t i = 0; i < outputs.size(); ++i) memories.emplace_back(outputs[i], state(i));
    return memories;
  };
  const std::string again = "the outputs' states are written to " + file().string() + " again";
  Lines lines;
  StateStore store(folder_.string(), lines.sink());
  store.set(all(stateA));
  store.flush();
  const std::string written = readFile(file());
  ASSERT_GT(written.size(), 1024u);

  std::optional<FileSizeLimit> limit(std::in_place, 1024);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    store.set(outputs[i], stateB(i));
    if (i % 20 == 0) store.flush();
  }
  store.flush();
  EXPECT_EQ(readFile(file()), written);
  EXPECT_EQ(strayFiles(), std::vector<std::string>{});
  const std::vector<std::string> warnings = lines.of(Severity::warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("cannot write " + file().string() + ": File too large"),
            std::string::npos)
      << warnings[0];
  EXPECT_EQ(StateStore(folder_.string(), nullptr).get(outputs[5]), stateA(5));

  // Set back to what the file holds: the failure is over without a write.
  store.set(all(stateA));
  store.flush();
  EXPECT_EQ(lines.of(Severity::info), std::vector<std::string>{again});
  // Another failure is said again, once.
  store.set(all(stateB));
  store.flush();
  EXPECT_EQ(lines.of(Severity::warning).size(), 2u);

  limit.reset();
  store.set(outputs[5], stateA(5));
  store.flush();
  EXPECT_EQ(StateStore(folder_.string(), nullptr).get(outputs[6]), stateB(6));
  EXPECT_EQ(lines.of(Severity::warning).size(), 2u);
  EXPECT_EQ(lines.of(Severity::info), (std::vector<std::string>{again, again}));
}

#endif

}  // namespace
}  // namespace mirdane::daemon
