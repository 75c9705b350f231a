#include "audit_log.h"

#include <ctime>
#include <deque>
#include <mutex>

namespace mirdane::daemon {

using nlohmann::json;

std::string utcTimeText(std::chrono::system_clock::time_point time) {
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
  std::tm utc{};
#if defined(_WIN32)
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

std::string auditLine(const AuditRecord& record) {
  std::string line = outputRefText(record.output);
  if (!record.name.empty()) line += " (" + record.name + ")";
  line += std::string(record.from != 0 ? " on" : " off") + " -> " + (record.to != 0 ? "on" : "off");
  if (!record.refused.empty()) line += " refused (" + record.refused + ": " + record.reason + ")";
  line += ": " + record.cause;
  if (!record.by.empty()) line += " by " + record.by;
  return line;
}

struct AuditLog::Impl {
  Sink log;
  std::string directory;
  std::uint64_t maxBytes = kDefaultAuditMaxBytes;
  mutable std::mutex mutex;
  std::deque<AuditRecord> recent;  // newest last, at most kAuditMemoryLimit
};

AuditLog::AuditLog(Sink log) : impl_(std::make_unique<Impl>()) { impl_->log = std::move(log); }

AuditLog::AuditLog(std::string directory, std::uint64_t maxBytes, Sink log)
    : AuditLog(std::move(log)) {
  impl_->directory = std::move(directory);
  impl_->maxBytes = maxBytes;
}

AuditLog::~AuditLog() { flush(); }

void AuditLog::append(AuditRecord record) {
  if (impl_->log) impl_->log(Severity::notice, auditLine(record));
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->recent.push_back(std::move(record));
  if (impl_->recent.size() > kAuditMemoryLimit) impl_->recent.pop_front();
}

std::vector<AuditRecord> AuditLog::newest(
    std::optional<std::chrono::system_clock::time_point> since, std::size_t limit) const {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<AuditRecord> found;
  for (auto it = impl_->recent.rbegin(); it != impl_->recent.rend() && found.size() < limit; ++it) {
    if (since && it->time < *since) break;
    found.push_back(*it);
  }
  return {found.rbegin(), found.rend()};
}

void AuditLog::flush() {}

}  // namespace mirdane::daemon
