/*
 * Records reach three places: a log line through the sink, a bounded list in memory that queries
 * read, and, given a directory, a JSON-lines file. The appending thread does the first two and
 * queues the record; a writer thread takes the whole queue as one batch, writes it, rotates the
 * file when full and syncs. One mutex guards the list, the queue and the counters, and is released
 * during disk work. The constructor reads earlier records back before starting the writer, and the
 * destructor drains the queue before stopping it.
 */
#include "audit_log.h"

#include <climits>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "durable_file.h"

namespace mirdane::daemon {

using nlohmann::json;

// Finer parts than a millisecond are cut off, not rounded. A time of 1700000000123 ms since the
// epoch splits into 1700000000 s and 123, giving 2023-11-14T22:13:20.123Z.
std::string utcTimeText(std::chrono::system_clock::time_point time) {
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
  std::tm utc{};
#if defined(_WIN32)
  // The result comes first here, the reverse of gmtime_r's order. Both fill the caller's tm, so
  // threads share no static buffer.
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(milliseconds % 1000));
  return std::string(text) + fraction;
}

namespace {

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar (Howard Hinnant's
// days_from_civil), so that reading a time needs neither timegm nor _mkgmtime.
long long daysFromCivil(long long year, unsigned month, unsigned day) {
  // The year is counted from March, which puts the leap day at its end: January and February
  // belong to the year before. For 1970-01-01 this gives year 1969, era 4, year of era 369, day of
  // year 306 and day of era 135080; 4 * 146097 + 135080 - 719468 is 0.
  year -= month <= 2 ? 1 : 0;
  // Division rounds toward zero, so negative years are shifted first to round down: year -1 falls
  // in era -1, not 0.
  const long long era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 0 for March, 31
  // for April, 61 for May.
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<long long>(dayOfEra) - 719468;
}

// The digits of text[at, at + count), or -1 when any is not a digit.
int digitsAt(const std::string& text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

// Accepts YYYY-MM-DDTHH:MM:SS, an optional fraction of one to three digits, and Z; T and Z may be
// lower case. Other offsets, dates before 1970 and trailing text give nullopt.
std::optional<std::chrono::system_clock::time_point> utcTimeFromText(const std::string& text) {
  const auto digits = [&](std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      value = value * 10 + (text[i] - '0');
    }
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The size test stands before the first direct index, and 20 characters are the shortest valid
  // form, so text[19] below exists too.
  if (!digits(0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(5, 2, month) ||
      text[7] != '-' || !digits(8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !digits(11, 2, hour) || text[13] != ':' || !digits(14, 2, minute) || text[16] != ':' ||
      !digits(17, 2, second)) {
    return std::nullopt;
  }
  int milliseconds = 0;
  std::size_t at = 19;
  if (text[at] == '.') {
    std::size_t count = 0;
    while (at + 1 + count < text.size() && text[at + 1 + count] >= '0' &&
           text[at + 1 + count] <= '9') {
      ++count;
    }
    if (count < 1 || count > 3 || !digits(at + 1, count, milliseconds)) return std::nullopt;
    // Scales a short fraction to milliseconds: ".5" reads as 5 and becomes 500, ".05" becomes 50.
    for (std::size_t i = count; i < 3; ++i) milliseconds *= 10;
    at += 1 + count;
  }
  if (at + 1 != text.size() || (text[at] != 'Z' && text[at] != 'z')) return std::nullopt;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked before it indexes kDays, where February has 29 days; the leap test then
  // refuses the 29th in other years. A leap second (60) is refused.
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  const long long days =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // 1970-01-02T00:00:01.5Z is day 1, so 1440 minutes * 60000 + 1000 + 500 = 86401500 ms.
  const std::chrono::milliseconds since(((days * 24 + hour) * 60 + minute) * 60'000LL +
                                        second * 1000LL + milliseconds);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

std::optional<OutputRef> outputRefFromText(const std::string& text) {
  // S:B/O, one digit each, as outputRefText writes it.
  if (text.size() != 5 || text[1] != ':' || text[3] != '/') return std::nullopt;
  const int series = digitsAt(text, 0, 1);
  const int board = digitsAt(text, 2, 1);
  const int output = digitsAt(text, 4, 1);
  // The series is checked first, so outputsOf is asked about 0 or 1 alone. "0:6/1" fails on its
  // board number.
  if (series < 0 || series > 1 || board < 1 || board > 5 || output < 1 ||
      output > common::outputsOf(series)) {
    return std::nullopt;
  }
  return OutputRef{BoardAddress{series, board}, output};
}

// Reverses auditJson. A missing key or a wrong type rejects the whole record, while unknown keys
// are ignored. A null in a nullable field becomes the empty string that auditJson had turned into
// null.
std::optional<AuditRecord> auditRecordFromJson(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto text = [&value](const char* key, bool nullable) -> std::optional<std::string> {
    const auto found = value.find(key);
    if (found == value.end()) return std::nullopt;
    if (found->is_null() && nullable) return std::string();
    if (!found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  const auto state = [&value](const char* key) -> std::optional<int> {
    const auto found = value.find(key);
    if (found == value.end() || !found->is_number_integer()) return std::nullopt;
    const auto number = found->get<long long>();
    // Checked before the cast, so that a number too large for int rejects the record instead of
    // being changed into another state.
    if (number < INT_MIN || number > INT_MAX) return std::nullopt;
    return static_cast<int>(number);
  };
  const auto time = text("time", false);
  const auto output = text("output", false);
  const auto name = text("name", true);
  const auto from = state("from");
  const auto to = state("to");
  const auto cause = text("cause", false);
  const auto by = text("by", true);
  const auto refused = text("refused", true);
  const auto reason = text("reason", true);
  if (!time || !output || !name || !from || !to || !cause || !by || !refused || !reason) {
    return std::nullopt;
  }
  const auto when = utcTimeFromText(*time);
  const auto ref = outputRefFromText(*output);
  if (!when || !ref) return std::nullopt;
  return AuditRecord{*when, *ref, *name, *from, *to, *cause, *by, *refused, *reason};
}

json auditJson(const AuditRecord& record) {
  const auto orNull = [](const std::string& text) {
    return text.empty() ? json(nullptr) : json(text);
  };
  return json{{"time", utcTimeText(record.time)},
              {"output", outputRefText(record.output)},
              {"name", orNull(record.name)},
              {"from", record.from},
              {"to", record.to},
              {"cause", record.cause},
              {"by", orNull(record.by)},
              {"refused", orNull(record.refused)},
              {"reason", orNull(record.reason)}};
}

// Reads like "0:2/1 (lamp) off -> on: CAUSE by WHO"; the name, the refusal and the "by" part drop
// out when empty. Any nonzero state shows as "on", though the JSON keeps the number.
std::string auditLine(const AuditRecord& record) {
  std::string line = outputRefText(record.output);
  if (!record.name.empty()) line += " (" + record.name + ")";
  line += std::string(record.from != 0 ? " on" : " off") + " -> " + (record.to != 0 ? "on" : "off");
  if (!record.refused.empty()) line += " refused (" + record.refused + ": " + record.reason + ")";
  line += ": " + record.cause;
  if (!record.by.empty()) line += " by " + record.by;
  return line;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kSyncInterval = std::chrono::milliseconds(100);
constexpr auto kDropReportInterval = std::chrono::seconds(10);
// Reading back at start takes at most this much of the end of each file: far more than
// kAuditMemoryLimit records of the size the daemon writes.
constexpr std::uint64_t kReadBackBytes = 4ull * 1024 * 1024;

// One record must stay one line, since lastLines splits at line breaks: dump without indentation
// adds none and escapes those inside strings. Invalid UTF-8 is replaced, because the default
// handler would throw and fail the whole batch.
std::string recordLine(const AuditRecord& record) {
  return auditJson(record).dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// The last `count` complete lines of `path` (a line a crash cut short, with no line break at its
// end, is left out), oldest first; none when the file is missing.
std::vector<std::string> lastLines(const std::string& path, std::size_t count) {
  // Opened at the end, so that tellg gives the size.
  std::ifstream file(std::filesystem::u8path(path), std::ios::binary | std::ios::ate);
  if (!file) return {};
  const auto size = static_cast<std::uint64_t>(file.tellg());
  const std::uint64_t start = size > kReadBackBytes ? size - kReadBackBytes : 0;
  std::string text(static_cast<std::size_t>(size - start), '\0');
  file.seekg(static_cast<std::streamoff>(start));
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  std::vector<std::string> lines;
  // Walks backwards from the last line break, which drops an unfinished tail. With count 2,
  // "a\n\nb\nc" gives "b", then skips the blank line, then "a"; the result is {a, b}.
  std::size_t end = text.rfind('\n');
  while (end != std::string::npos && lines.size() < count) {
    // At end 0, end - 1 would wrap round and search the whole text again, so this case is answered
    // directly.
    const std::size_t begin = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
    // The first line read is whole only when the read began at the file's start.
    if (begin == std::string::npos && start > 0) break;
    const std::size_t from = begin == std::string::npos ? 0 : begin + 1;
    if (end > from) lines.push_back(text.substr(from, end - from));
    if (begin == std::string::npos) break;
    end = begin;
  }
  return {lines.rbegin(), lines.rend()};
}

}  // namespace

struct AuditLog::Impl {
  Sink log;
  std::string directory;
  std::string path;     // DIRECTORY/audit.jsonl
  std::string oldPath;  // DIRECTORY/audit.jsonl.1
  std::uint64_t maxBytes = kDefaultAuditMaxBytes;

  mutable std::mutex mutex;        // guards what follows, up to the writer's own
  std::condition_variable wake;    // the writer: records to write, or stopping
  std::condition_variable done;    // flush(): records written
  std::deque<AuditRecord> recent;  // newest last, at most kAuditMemoryLimit
  std::vector<AuditRecord> queue;  // for the file, at most kAuditQueueLimit
  // Under the mutex, appended >= taken >= finished. The writer has work while appended differs
  // from taken, and flush() waits on finished.
  std::uint64_t appended = 0;      // records appended with a directory, dropped ones too
  std::uint64_t taken = 0;         // of those, taken by the writer
  std::uint64_t finished = 0;      // of those, written and synced (or given up)
  std::uint64_t dropped = 0;       // left out of the file since the writer last took
  bool stopping = false;
  std::thread writer;

  // The writer's own.
  std::unique_ptr<AppendFile> file;
  bool failing = false;
  std::uint64_t lost = 0;  // records not written since writes began failing
  std::uint64_t unreportedDrops = 0;
  Clock::time_point lastDropReport{};

  void say(Severity severity, const std::string& text) const {
    if (log) log(severity, text);
  }

  // Fills `recent` without the mutex, so it must run before the writer starts. The older file is
  // read just for the lines the current one lacks, and they go in front to keep the oldest first.
  void readBack() {
    std::vector<std::string> lines = lastLines(path, kAuditMemoryLimit);
    if (lines.size() < kAuditMemoryLimit) {
      std::vector<std::string> older = lastLines(oldPath, kAuditMemoryLimit - lines.size());
      lines.insert(lines.begin(), older.begin(), older.end());
    }
    std::size_t unreadable = 0;
    for (const std::string& line : lines) {
      // Parsing without exceptions yields a discarded value for bad text; that is no object, so
      // the line is counted as unreadable.
      const json value = json::parse(line, nullptr, false);
      std::optional<AuditRecord> record = auditRecordFromJson(value);
      if (record) {
        recent.push_back(std::move(*record));
      } else {
        ++unreadable;
      }
    }
    if (unreadable > 0) {
      say(Severity::warning, "skipped " + std::to_string(unreadable) +
                                 " unreadable line(s) of the audit trail in " + oldPath + " and " +
                                 path);
    }
  }

  void openFile() {
    file = std::make_unique<AppendFile>(path);
    // A line a crash cut short is ended, so that the next record starts a line of its own.
    if (file->lastByte() != '\n') file->append("\n");
  }

  // Renames the full file to audit.jsonl.1 and starts a new one.
  void rotate() {
    // Synced here because the sync at the end of write() reaches just the new file. The file is
    // closed before its name changes; if a later step throws, `file` stays null and the next batch
    // opens it again.
    file->sync();
    file.reset();
    renameDurably(path, oldPath);
    openFile();
  }

  // Runs on the writer thread without the mutex. Standard exceptions stop here, since one leaving
  // the thread would end the process. A failed batch is not tried again.
  void write(const std::vector<AuditRecord>& batch) {
    try {
      if (!file) openFile();
      std::string text;
      for (const AuditRecord& record : batch) {
        std::string line = recordLine(record);
        const std::uint64_t size = file->size() + text.size();
        // Counts the text still waiting as well. With maxBytes 1000, 900 in the file and 60
        // waiting, a 40-byte line fits exactly and a 50-byte line rotates first. An empty file
        // takes a line of any size, so an oversized record cannot cause endless rotation.
        if (size > 0 && size + line.size() > maxBytes) {
          // The waiting records precede this one, so they go into the old file before it is
          // renamed.
          file->append(text);
          text.clear();
          rotate();
        }
        text += line;
      }
      file->append(text);
      file->sync();
      if (failing) {
        say(Severity::info, "audit records are written to " + path + " again (" +
                                std::to_string(lost) + " not written)");
        failing = false;
        lost = 0;
      }
    } catch (const std::exception& error) {
      // Reopening goes through openFile(), which also ends a line that this failure left half
      // written.
      file.reset();  // opened again for the next batch
      lost += batch.size();
      // One warning covers a run of failures; the next success reports the end of it and the
      // number lost.
      if (!failing) {
        say(Severity::warning,
            std::string(error.what()) + ": audit records reach the log but not that file");
        failing = true;
      }
    }
  }

  // Drops within the interval are added up for a later report. If 5 are reported and 3 more come
  // four seconds later, the 3 wait for a call at least ten seconds after the report, or for one
  // with `now` set.
  void reportDrops(std::uint64_t count, bool now) {
    unreportedDrops += count;
    if (unreportedDrops == 0) return;
    const auto at = Clock::now();
    if (!now && at - lastDropReport < kDropReportInterval) return;
    say(Severity::warning, std::to_string(unreportedDrops) + " audit record(s) not written to " +
                               path + ": the disk did not keep up (they reached the log)");
    unreportedDrops = 0;
    lastDropReport = at;
  }

  void run() {
    // Set one interval back, so that the first batch is not delayed.
    Clock::time_point lastSync = Clock::now() - kSyncInterval;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      // Compares counters instead of testing the queue, so dropped records wake the writer too.
      wake.wait(lock, [this] { return stopping || appended != taken; });
      if (appended == taken) break;  // stopping, everything written
      // One sync per interval at most: what comes meanwhile joins this batch.
      if (!stopping) {
        // The wait releases the mutex, so append() can go on filling the queue; stopping cuts it
        // short.
        wake.wait_until(lock, lastSync + kSyncInterval, [this] { return stopping; });
      }
      std::vector<AuditRecord> batch;
      batch.swap(queue);
      // Read under the same lock as the swap, so the number covers exactly the records in this
      // batch and those dropped before it.
      const std::uint64_t upTo = appended;
      const std::uint64_t drops = std::exchange(dropped, 0);
      const bool last = stopping;
      taken = upTo;
      // Released for the disk work, so that append() and newest() do not wait for a slow disk.
      lock.unlock();
      if (!batch.empty()) write(batch);
      lastSync = Clock::now();
      reportDrops(drops, last);
      lock.lock();
      // Advances even when the write failed; otherwise flush() would wait forever on a broken
      // disk.
      finished = upTo;
      done.notify_all();
    }
    lock.unlock();
    reportDrops(0, true);
  }
};

AuditLog::AuditLog(Sink log) : impl_(std::make_unique<Impl>()) { impl_->log = std::move(log); }

AuditLog::AuditLog(std::string directory, std::uint64_t maxBytes, Sink log)
    : AuditLog(std::move(log)) {
  Impl& impl = *impl_;
  impl.directory = std::move(directory);
  impl.maxBytes = maxBytes;
  // Without a directory no writer is started: records go to the sink and memory, and flush()
  // returns at once.
  if (impl.directory.empty()) return;
  impl.path = (std::filesystem::u8path(impl.directory) / "audit.jsonl").u8string();
  impl.oldPath = impl.path + ".1";
  try {
    makeStateDirectory(impl.directory);
  } catch (const std::exception& error) {
    // Not fatal: the daemon keeps its log and memory trail, and write() tries to open the file for
    // each batch until it succeeds.
    impl.say(Severity::warning, error.what());
  }
  impl.readBack();
  // The thread uses *impl_ by reference, so the destructor must join it before impl_ goes.
  impl.writer = std::thread([&impl] { impl.run(); });
}

AuditLog::~AuditLog() {
  flush();
  if (impl_->writer.joinable()) {
    {
      // Set under the mutex: otherwise the writer could test its condition, miss the change and
      // the notification, and sleep on while join() waits.
      const std::lock_guard<std::mutex> lock(impl_->mutex);
      impl_->stopping = true;
    }
    impl_->wake.notify_one();
    impl_->writer.join();
  }
}

// The sink is called before the mutex is taken, so a slow one does not hold up the others. It must
// therefore bear calls from several threads at once, the writer's warnings among them.
void AuditLog::append(AuditRecord record) {
  Impl& impl = *impl_;
  impl.say(Severity::notice, auditLine(record));
  bool first = false;
  {
    const std::lock_guard<std::mutex> lock(impl.mutex);
    // A running writer is the sign that there is a file. Records past the queue's limit are still
    // counted as appended, so that the writer wakes and reports them.
    if (impl.writer.joinable()) {
      // The writer waits for the first record after its last batch; the rest join that batch.
      first = impl.appended == impl.taken;
      ++impl.appended;
      if (impl.queue.size() < kAuditQueueLimit) {
        impl.queue.push_back(record);
      } else {
        ++impl.dropped;
      }
    }
    impl.recent.push_back(std::move(record));
    if (impl.recent.size() > kAuditMemoryLimit) impl.recent.pop_front();
  }
  if (first) impl.wake.notify_one();
}

std::vector<AuditRecord> AuditLog::newest(
    std::optional<std::chrono::system_clock::time_point> since, std::size_t limit) const {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<AuditRecord> found;
  for (auto it = impl_->recent.rbegin(); it != impl_->recent.rend() && found.size() < limit; ++it) {
    // Stops at the first older record, which relies on `recent` being in time order. A record
    // exactly at `since` is included.
    if (since && it->time < *since) break;
    found.push_back(*it);
  }
  // Found newest first, returned oldest first; when `limit` cuts the list, the newest records are
  // the ones kept.
  return {found.rbegin(), found.rend()};
}

void AuditLog::flush() {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  if (!impl_->writer.joinable()) return;
  // Fixed on entry, so records appended later do not prolong the wait. With 7 appended and 4
  // finished, it returns once finished reaches 7, even if some were dropped or could not be
  // written.
  const std::uint64_t upTo = impl_->appended;
  impl_->done.wait(lock, [this, upTo] { return impl_->finished >= upTo; });
}

}  // namespace mirdane::daemon
