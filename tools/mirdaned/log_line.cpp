/*
 * Builds the whole line first and writes it with one call under a mutex, so that lines from
 * different threads do not mix; the environment is looked up only once.
 */
#include "log_line.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace mirdane::daemon {

void logLine(Severity severity, const std::string& text) {
  static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
  static std::mutex mutex;
  std::string line =
      journal ? "<" + std::to_string(static_cast<int>(severity)) + ">" : std::string("mirdaned: ");
  for (const char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  const std::lock_guard<std::mutex> lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace mirdane::daemon
