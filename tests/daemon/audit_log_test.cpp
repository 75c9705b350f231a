// The audit trail: records in memory for the API, one JSON line each in audit.jsonl of a folder of
// the test's own, rotated at its size limit, and read back by the next start.
#include "audit_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log_lines.h"

namespace mirdane::daemon {
namespace {

namespace fs = std::filesystem;
using Time = std::chrono::system_clock::time_point;
using nlohmann::json;

// Throws std::bad_optional_access on text that utcTimeFromText refuses, so a mistyped time fails
// the test instead of giving a wrong record.
Time at(const std::string& text) { return utcTimeFromText(text).value(); }

// Record `i`, one second after record i - 1; every record's line is as long as the others' for
// i below 10.
AuditRecord record(int i) {
  // Even records switch on and odd ones off: record(0) goes from 0 to 1, record(1) from 1 to 0.
  // The output reads 0:1/3 as text. The two empty strings at the end leave the record without a
  // refusal or a reason.
  return AuditRecord{at("2027-01-02T10:00:00.000Z") + std::chrono::seconds(i),
                     OutputRef{{0, 1}, 3},
                     "heater",
                     i % 2,
                     1 - i % 2,
                     "api",
                     "dashboard 127.0.0.1:555" + std::to_string(i % 10),
                     "",
                     ""};
}

// The text expected on disk for a record, without its newline. Indent -1 keeps the JSON on one
// line, and the replace handler writes U+FFFD for bytes that are not UTF-8, where the default
// handler would throw.
std::string line(const AuditRecord& r) {
  return auditJson(r).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Comparing these lists checks the order and the number of records as well as their fields.
std::vector<std::string> lines(const std::vector<AuditRecord>& records) {
  std::vector<std::string> text;
  for (const AuditRecord& r : records) text.push_back(line(r));
  return text;
}

// Reads a file as getline sees it: newlines are dropped and a last line without one still counts,
// so this cannot tell whether the file ends in a newline. A missing file gives an empty list.
std::vector<std::string> linesOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> text;
  for (std::string one; std::getline(in, one);) text.push_back(one);
  return text;
}

// Gives the exact bytes, for checks where the newlines themselves matter.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

using Lines = LogLines;

// Gives each test a folder named after it, so one test's trail is not read back by another's
// AuditLog.
class AuditLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ =
        fs::temp_directory_path() /
        ("mirdaned-audit-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An interrupted run may have left the folder behind, and its records would be read back as
    // this test's. Removing a folder that does not exist is no error.
    fs::remove_all(folder_);
    fs::create_directory(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string folder() const { return folder_.string(); }
  fs::path file() const { return folder_ / "audit.jsonl"; }

  std::vector<std::string> fileNames() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives entries in no specified order.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path folder_;
};

TEST(UtcTime, ReadsWhatItWrites) {
  for (const char* text : {"1970-01-01T00:00:00.000Z", "2027-01-02T10:00:00.123Z",
                           "2028-02-29T23:59:59.999Z", "2100-12-31T12:30:05.007Z"}) {
    const auto time = utcTimeFromText(text);
    ASSERT_TRUE(time) << text;
    EXPECT_EQ(utcTimeText(*time), text);
  }
  // The milliseconds may be left out and then count as zero.
  EXPECT_EQ(utcTimeFromText("2027-01-02T10:00:00Z"), utcTimeFromText("2027-01-02T10:00:00.000Z"));
  // Among these, 2027 is no leap year, and neither is 2100, which divides by 100 but not by 400.
  // The last text is one millisecond before the epoch.
  for (const char* text :
       {"", "2027-01-02", "2027-02-29T00:00:00.000Z", "2100-02-29T00:00:00.000Z",
        "2027-13-01T00:00:00.000Z", "2027-01-32T00:00:00.000Z", "2027-01-02T24:00:00.000Z",
        "2027-01-02T10:60:00.000Z", "2027-01-02T10:00:00.12xZ", "2027-01-02 10:00:00.000Z",
        "2027-01-02T10:00:00.000+", "1969-12-31T23:59:59.999Z"}) {
    EXPECT_FALSE(utcTimeFromText(text)) << text;
  }
}

TEST(OutputRefText, ReadsWhatItWrites) {
  EXPECT_EQ(outputRefFromText("0:1/1"), (OutputRef{{0, 1}, 1}));
  EXPECT_EQ(outputRefFromText("1:5/9"), (OutputRef{{1, 5}, 9}));
  // The highest output depends on the series: 0:1/6 is refused although 1:5/9 is accepted above.
  // Trailing text, as in "0:1/1 ", is refused too.
  for (const char* text :
       {"", "0:1", "0:1/6", "1:6/1", "0:0/1", "2:1/1", "0:1/0", "0_1/1", "0:1/1 ", "10:1/1"}) {
    EXPECT_FALSE(outputRefFromText(text)) << text;
  }
}

TEST(AuditMemory, TheNewestSinceAndAtMost) {
  Lines said;
  AuditLog log(said.sink());
  std::vector<AuditRecord> all;
  for (int i = 0; i < 5; ++i) {
    all.push_back(record(i));
    log.append(record(i));
  }
  struct Case {
    std::optional<Time> since;
    std::size_t limit;
    std::vector<int> expected;
  };
  // `since` is inclusive: record(2)'s own time keeps record 2, a millisecond later drops it. The
  // limit counts from the newest end, so since record 2 with limit 1 gives record 4, yet the
  // answer stays oldest first.
  const std::vector<Case> cases = {
      {std::nullopt, 10, {0, 1, 2, 3, 4}},
      {std::nullopt, 2, {3, 4}},
      {record(2).time, 10, {2, 3, 4}},
      {record(2).time + std::chrono::milliseconds(1), 10, {3, 4}},
      {record(2).time, 1, {4}},
      {record(4).time + std::chrono::seconds(1), 10, {}},
      {std::nullopt, 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<AuditRecord> expected;
    for (const int i : c.expected) expected.push_back(record(i));
    EXPECT_EQ(lines(log.newest(c.since, c.limit)), lines(expected))
        << (c.since ? utcTimeText(*c.since) : "no since") << ", " << c.limit;
  }
  std::vector<std::string> notices;
  for (const AuditRecord& r : all) notices.push_back(auditLine(r));
  // Each append said one notice, in order. This comes before the loop below, whose appends would
  // add more.
  EXPECT_EQ(said.of(Severity::notice), notices);

  // Records 0 to kAuditMemoryLimit + 6 are now appended, seven more than fit, so 0 to 6 are
  // dropped and 7 is the oldest left. Asking for ten times the limit makes the memory, not the
  // argument, the bound.
  for (int i = 5; i < static_cast<int>(kAuditMemoryLimit) + 7; ++i) log.append(record(i));
  const std::vector<AuditRecord> kept = log.newest(std::nullopt, 10 * kAuditMemoryLimit);
  ASSERT_EQ(kept.size(), kAuditMemoryLimit);
  EXPECT_EQ(line(kept.front()), line(record(7)));
}

TEST_F(AuditLogTest, EachRecordIsOneJsonLine) {
  AuditRecord refused = record(1);
  refused.refused = "interlocked";
  refused.reason = "0:1/2 is on";
  refused.name = "";
  refused.by = "";
  AuditRecord odd = record(2);
  odd.name = "bad\xff";  // not UTF-8: written with a replacement, never thrown
  const std::vector<AuditRecord> written = {record(0), refused, odd};
  {
    AuditLog log(folder(), kDefaultAuditMaxBytes, nullptr);
    for (const AuditRecord& r : written) log.append(r);
    // The file is complete only after a flush or the log's destruction.
    log.flush();
    EXPECT_EQ(linesOf(file()), lines(written));
  }
  const std::vector<std::string> onDisk = linesOf(file());
  ASSERT_EQ(onDisk.size(), 3u);
  // Compared as parsed JSON, so the order of keys does not matter. The empty name and by are
  // expected as null.
  EXPECT_EQ(json::parse(onDisk[1]), (json{{"time", "2027-01-02T10:00:01.000Z"},
                                          {"output", "0:1/3"},
                                          {"name", nullptr},
                                          {"from", 1},
                                          {"to", 0},
                                          {"cause", "api"},
                                          {"by", nullptr},
                                          {"refused", "interlocked"},
                                          {"reason", "0:1/2 is on"}}));
  EXPECT_EQ(json::parse(onDisk[2])["name"], "bad\xef\xbf\xbd");
}

TEST_F(AuditLogTest, RotatesAtTheLimitKeepingOneOldFile) {
  // The 1 is for the newline.
  const std::uint64_t lineBytes = line(record(0)).size() + 1;
  // Three lines fit, a fourth does not.
  const std::uint64_t limit = 3 * lineBytes + lineBytes / 2;
  {
    AuditLog log(folder(), limit, nullptr);
    // Rotations fall before records 3, 6 and 9. Each replaces audit.jsonl.1, so records 0 to 5 are
    // gone at the end, 6 to 8 are in the old file and 9 is alone in the new one.
    for (int i = 0; i < 5; ++i) log.append(record(i));
    log.flush();  // one batch and another: a rotation in either
    for (int i = 5; i < 10; ++i) log.append(record(i));
  }
  EXPECT_EQ(fileNames(), (std::vector<std::string>{"audit.jsonl", "audit.jsonl.1"}));
  EXPECT_EQ(linesOf(folder_ / "audit.jsonl.1"), lines({record(6), record(7), record(8)}));
  EXPECT_EQ(linesOf(file()), lines({record(9)}));

  // The next start has the newest of both files, oldest first.
  AuditLog again(folder(), limit, nullptr);
  EXPECT_EQ(lines(again.newest(std::nullopt, 100)),
            lines({record(6), record(7), record(8), record(9)}));
}

TEST_F(AuditLogTest, ReadsBackTheNewestRecordsOnly) {
  const int count = static_cast<int>(kAuditMemoryLimit) + 5;
  {
    AuditLog log(folder(), kDefaultAuditMaxBytes, nullptr);
    for (int i = 0; i < count; ++i) log.append(record(i));
  }
  // Every record is on disk, so the five missing below were dropped while reading back, not by a
  // rotation.
  ASSERT_EQ(linesOf(file()).size(), static_cast<std::size_t>(count));
  AuditLog again(folder(), kDefaultAuditMaxBytes, nullptr);
  const std::vector<AuditRecord> back = again.newest(std::nullopt, 10 * kAuditMemoryLimit);
  ASSERT_EQ(back.size(), kAuditMemoryLimit);
  EXPECT_EQ(line(back.front()), line(record(5)));
  EXPECT_EQ(line(back.back()), line(record(count - 1)));
}

TEST_F(AuditLogTest, ALineACrashCutShortIsSkipped) {
  // The first 40 characters have neither the closing brace nor a newline, so they do not parse as
  // JSON.
  const std::string torn = line(record(2)).substr(0, 40);
  // The temporary stream closes at the end of this statement, so the whole text is in the file
  // before the log opens it.
  std::ofstream(file(), std::ios::binary) << line(record(0)) << "\n"
                                          << line(record(1)) << "\n"
                                          << torn;
  {
    AuditLog log(folder(), kDefaultAuditMaxBytes, nullptr);
    EXPECT_EQ(lines(log.newest(std::nullopt, 100)), lines({record(0), record(1)}));
    log.append(record(3));
  }
  // The next record starts a line of its own; the cut one stays, ended, and is skipped.
  EXPECT_EQ(readFile(file()),
            line(record(0)) + "\n" + line(record(1)) + "\n" + torn + "\n" + line(record(3)) + "\n");
  Lines said;
  AuditLog again(folder(), kDefaultAuditMaxBytes, said.sink());
  EXPECT_EQ(lines(again.newest(std::nullopt, 100)), lines({record(0), record(1), record(3)}));
  // One warning for the one cut line, which now lies in the middle of the file.
  EXPECT_EQ(said.of(Severity::warning).size(), 1u);
}

TEST_F(AuditLogTest, BoardsAppendAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  AuditLog log(folder(), kDefaultAuditMaxBytes, nullptr);
  std::vector<std::thread> boards;
  for (int t = 0; t < kThreads; ++t) {
    boards.emplace_back([&log, t] {
      for (int i = 0; i < kEach; ++i) {
        AuditRecord one = record(i);
        one.output = OutputRef{{0, t + 1}, 1};
        log.append(one);
        // Reads while the others append: at i = 0, 50, up to 250, six times per thread.
        if (i % 50 == 0) log.newest(std::nullopt, 10);
      }
    });
  }
  // This flush runs while threads may still be appending; it must return, but proves nothing about
  // the count.
  log.flush();
  for (std::thread& board : boards) board.join();
  // Only after the joins are all 1200 records appended, so this flush is the one the line count
  // rests on.
  log.flush();
  EXPECT_EQ(linesOf(file()).size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(log.newest(std::nullopt, 10 * kAuditMemoryLimit).size(), kAuditMemoryLimit);
}

}  // namespace
}  // namespace mirdane::daemon
