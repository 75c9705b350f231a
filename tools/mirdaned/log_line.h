// mirdaned's log: one line per event on standard error, which systemd's journal keeps as one
// entry each. Under the journal (JOURNAL_STREAM set) each line starts with its syslog priority,
// "<3>" for errors, "<4>" warnings, "<5>" notices (the audit trail), "<6>" information; elsewhere
// with "mirdaned: ". Never given secrets.
#pragma once

#include <string>

namespace mirdane::daemon {

enum class Severity { error = 3, warning = 4, notice = 5, info = 6 };

// Writes `text` as one line (line breaks in it become spaces); safe from any thread.
void logLine(Severity severity, const std::string& text);

}  // namespace mirdane::daemon
