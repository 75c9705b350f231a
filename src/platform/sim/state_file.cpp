// The state file's text and the keeper that reads and writes it around each request, keeping the
// file open from one request to the next.
#include "platform/sim/state_file.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/sim/sim_settings.h"

namespace mirdane::sim {

namespace {

using States = std::vector<std::uint8_t>;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One board's line of a state file: its address and its outputs' bytes, kept in Keeper::bytes_.
struct Line {
  std::string_view address;
  std::size_t first;  // in Keeper::bytes_
  std::size_t count;
  std::size_t order;  // its place in the file: the first line for a board counts
};

// What the keeper holds between requests: the open file, and the memory each request reuses. Only
// called with the simulator's lock held, so one request at a time.
class Keeper {
 public:
  Keeper(FilePath path, BoardAddresses boards)
      : path_(std::move(path)), boards_(std::move(boards)) {}

  bool operator()(const std::u16string& boardPath, States& states,
                  const std::function<void()>& answer) {
    const auto board = std::find_if(boards_.begin(), boards_.end(),
                                    [&](const auto& known) { return known.first == boardPath; });
    if (board == boards_.end()) return false;
    if (!lockFile()) return false;
    const bool done = change(board->second, states, answer);
    file_->unlock();
    return done;
  }

 private:
  // Locks the file at the path, opening it again when the one open is no longer there (removed,
  // or replaced by another, as an editor saves) or was not open yet.
  bool lockFile() {
    // Closing a child's inherited copy leaves the parent's lock as it is; unlocking it would not.
    if (file_ && file_->inherited()) file_.reset();
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!file_) {
        std::optional<LockedFile> opened = LockedFile::open(path_);
        if (!opened) return false;
        file_.emplace(std::move(*opened));
      }
      if (!file_->lock()) {
        file_.reset();
        return false;
      }
      // Checked under the lock: a file put in its place before this process had the lock is
      // noticed.
      if (file_->isAt(path_)) return true;
      file_->unlock();
      file_.reset();
    }
    return false;  // replaced again at once: not this time
  }

  bool change(const std::string& address, States& states, const std::function<void()>& answer) {
    const std::optional<std::string_view> before = file_->read(kStateFileMostBytes);
    if (!before || !parse(*before)) return false;  // not a state file: left as it is

    // A board the file does not name, or names with another output count, starts off.
    const Line* found = nullptr;
    for (const Line& line : lines_) {
      if (line.address == address) {
        found = &line;  // the first line for a board counts: a later one is an older text's
        break;
      }
    }
    const bool recorded = found != nullptr && found->count == states.size();
    if (recorded) {
      states.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(found->first),
                    bytes_.begin() + static_cast<std::ptrdiff_t>(found->first + found->count));
    } else {
      std::fill(states.begin(), states.end(), 0);
    }
    answer();
    if (recorded && std::equal(states.begin(), states.end(),
                               bytes_.begin() + static_cast<std::ptrdiff_t>(found->first))) {
      return true;  // nothing changed
    }
    return file_->replace(text(address, states));
  }

  // The boards' lines the text holds, in lines_; false when it is not a state file.
  bool parse(std::string_view text) {
    lines_.clear();
    bytes_.clear();
    if (text.empty()) return true;
    std::size_t end = text.find('\n');
    std::string_view first = text.substr(0, end);
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);  // written on Windows
    if (first != kStateFileFirstLine) return false;
    while (end != std::string_view::npos) {
      const std::size_t start = end + 1;
      end = text.find('\n', start);
      parseLine(text.substr(start, end == std::string_view::npos ? end : end - start));
    }
    return true;
  }

  // A board's line, fields apart by blanks: its address, then one byte per output in two hex
  // digits. Anything else is dropped.
  void parseLine(std::string_view line) {
    std::size_t at = 0;
    const auto field = [&]() {
      while (at < line.size() && isSpace(line[at])) ++at;
      const std::size_t start = at;
      while (at < line.size() && !isSpace(line[at])) ++at;
      return line.substr(start, at - start);
    };
    const std::string_view address = field();
    if (address.empty()) return;
    const std::size_t first = bytes_.size();
    for (std::string_view byte = field(); !byte.empty(); byte = field()) {
      const int high = byte.size() == 2 ? hexDigit(byte[0]) : -1;
      const int low = byte.size() == 2 ? hexDigit(byte[1]) : -1;
      if (high < 0 || low < 0) {
        bytes_.resize(first);
        return;
      }
      bytes_.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    if (bytes_.size() == first) return;
    lines_.push_back({address, first, bytes_.size() - first, lines_.size()});
  }

  // The file's new text: every board's first line, in the order of their addresses, with this
  // board's states.
  std::string_view text(const std::string& address, const States& states) {
    std::sort(lines_.begin(), lines_.end(), [](const Line& a, const Line& b) {
      return a.address != b.address ? a.address < b.address : a.order < b.order;
    });
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto put = [&](std::string_view name, const std::uint8_t* outputs, std::size_t count) {
      text_.append(name);
      for (std::size_t i = 0; i < count; ++i) {
        const char hex[3] = {' ', kDigits[outputs[i] >> 4], kDigits[outputs[i] & 0xf]};
        text_.append(hex, 3);
      }
      text_ += '\n';
    };
    text_.assign(kStateFileFirstLine);
    text_ += '\n';
    bool written = false;
    const std::string_view mine = address;
    std::string_view last;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      const Line& line = lines_[i];
      if (i > 0 && line.address == last) continue;  // a later line for the same board
      last = line.address;
      if (!written && mine <= line.address) {
        put(mine, states.data(), states.size());
        written = true;
        if (line.address == mine) continue;
      }
      put(line.address, bytes_.data() + line.first, line.count);
    }
    if (!written) put(mine, states.data(), states.size());
    return text_;
  }

  const FilePath path_;
  const BoardAddresses boards_;
  std::optional<LockedFile> file_;
  std::vector<Line> lines_;
  std::vector<std::uint8_t> bytes_;
  std::string text_;
};

}  // namespace

StateKeeper stateFileKeeper(FilePath path, BoardAddresses boards) {
  return [keeper = std::make_shared<Keeper>(std::move(path), std::move(boards))](
             const std::u16string& boardPath, States& states, const std::function<void()>& answer) {
    return (*keeper)(boardPath, states, answer);
  };
}

}  // namespace mirdane::sim
