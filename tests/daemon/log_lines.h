// What a unit under test logged, line by line with its severity, from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "log_line.h"

namespace mirdane::daemon {

class LogLines {
 public:
  std::function<void(Severity, const std::string&)> sink() {
    return [this](Severity severity, const std::string& text) {
      const std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(severity, text);
    };
  }

  std::vector<std::string> of(Severity severity) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> found;
    for (const auto& [level, text] : lines_) {
      if (level == severity) found.push_back(text);
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<Severity, std::string>> lines_;
};

}  // namespace mirdane::daemon
