// The audit trail: one record for every change of an output, and for every command refused, with
// what caused it. Each record goes to the log (notice) and, with a state directory, is appended
// to STATE_DIR/audit.jsonl (JSON lines; fsynced at most every 100 ms; at maxBytes the file is
// renamed audit.jsonl.1, replacing the older one). The newest records are kept in memory for the
// API.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "log_line.h"
#include "relay_rules.h"

namespace mirdane::daemon {

struct AuditRecord {
  std::chrono::system_clock::time_point time;
  OutputRef output;
  std::string name;  // the output's name, "" when unnamed
  int from = 0;      // the state before
  int to = 0;        // the state after (or the one asked for, when refused)
  // What caused it: api (HTTP and the panel), mqtt, pulse, max_on, interlock, start, restore,
  // stop, external (the poll saw another program switch it).
  std::string cause;
  std::string by;       // api: the token's name and the client's address; mqtt: the topic
  std::string refused;  // the refusal's code (interlocked, locked, forbidden, ...); "" when made
  std::string reason;   // the refusal's message
};

// {"time": "2027-01-02T10:00:00.123Z", "output": "0:1/3", "name": "heater" or null, "from": 0,
//  "to": 1, "cause": "api", "by": "dashboard 127.0.0.1:5555" or null, "refused": null or the
//  code, "reason": null or the message}
nlohmann::json auditJson(const AuditRecord& record);
// The record as one line of the log: "0:1/3 (heater) off -> on: api by dashboard 127.0.0.1:5555".
std::string auditLine(const AuditRecord& record);
// "2027-01-02T10:00:00.123Z" (UTC, milliseconds).
std::string utcTimeText(std::chrono::system_clock::time_point time);
// A UTC time as utcTimeText writes it, with one to three digits of a second or none
// ("2027-01-02T10:00:00Z"), from 1970 on; nothing when `text` is not one.
std::optional<std::chrono::system_clock::time_point> utcTimeFromText(const std::string& text);
// The output outputRefText wrote ("0:1/3"), or nothing when `text` names no output of a board.
std::optional<OutputRef> outputRefFromText(const std::string& text);
// The record auditJson made, or nothing when `value` is not one.
std::optional<AuditRecord> auditRecordFromJson(const nlohmann::json& value);

// Records kept in memory for the API, newest last.
constexpr std::size_t kAuditMemoryLimit = 1000;
// Records waiting for the disk; when it falls this far behind, records still reach the log and
// memory but not the file, and how many were left out is logged.
constexpr std::size_t kAuditQueueLimit = 10000;
constexpr std::uint64_t kDefaultAuditMaxBytes = 10ull * 1024 * 1024;

class AuditLog {
 public:
  using Sink = std::function<void(Severity, const std::string&)>;
  // To the log and memory only.
  explicit AuditLog(Sink log);
  // Also to DIRECTORY/audit.jsonl (DIRECTORY made, 0750, when its parent exists); the newest
  // records of audit.jsonl.1 and audit.jsonl are read back into memory, skipping a line a crash
  // cut short.
  AuditLog(std::string directory, std::uint64_t maxBytes, Sink log);
  ~AuditLog();  // flush()
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Never waits for the disk; safe from any thread.
  void append(AuditRecord record);
  // The newest records at or after `since`, at most `limit` of them, oldest first.
  std::vector<AuditRecord> newest(std::optional<std::chrono::system_clock::time_point> since,
                                  std::size_t limit) const;
  // Returns once every record appended so far is written and fsynced.
  void flush();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirdane::daemon
