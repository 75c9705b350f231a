/*
 * Keeps what is remembered of the outputs in a map and mirrors it to a JSON file from a writer
 * thread. The constructor loads the file before that thread starts; afterwards set() changes the
 * map under the mutex, counts the change and wakes the writer, which renders the map under the
 * lock and writes with the lock released, so callers do not wait for the disk. flush() waits until
 * the writer has tried the changes made so far. Without a directory there is no thread and the map
 * lives in memory alone.
 */
#include "state_store.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "audit_log.h"  // utcTimeText and its reader, outputRefFromText

namespace mirdane::daemon {

using nlohmann::json;

namespace {

constexpr int kFormat = 1;
constexpr const char* kFileName = "outputs.json";
// Ten boards of nine outputs fit in a few kilobytes; a larger file is not one of ours.
constexpr std::uintmax_t kLargestFile = 1024 * 1024;
constexpr auto kRetryAfterFailure = std::chrono::seconds(5);

using Key = std::pair<std::size_t, int>;  // [board index, output]

Key keyOf(const OutputRef& output) { return {common::boardIndex(output.board), output.output}; }

// Relies on allBoardAddresses() listing the boards in boardIndex() order, the reverse of keyOf().
OutputRef refOf(const Key& key) {
  return OutputRef{common::allBoardAddresses()[key.first], key.second};
}

// An empty memory is not stored in the map: a missing entry means the same, and the file stays
// short.
bool empty(const OutputMemory& memory) {
  return !memory.lastSet && !memory.offAt && !memory.pulseEnd;
}

// {"format": 1, "outputs": {"0:1/3": {"last_set": "on", "off_at": "2027-01-02T10:00:00.000Z",
//  "pulse_end": null}, ...}}
std::string render(const std::map<Key, OutputMemory>& memory) {
  const auto time = [](const std::optional<WallClock::time_point>& at) {
    return at ? json(utcTimeText(*at)) : json(nullptr);
  };
  json outputs = json::object();
  for (const auto& [key, remembered] : memory) {
    outputs[outputRefText(refOf(key))] = {
        {"last_set", remembered.lastSet ? json(*remembered.lastSet ? "on" : "off") : json(nullptr)},
        {"off_at", time(remembered.offAt)},
        {"pulse_end", time(remembered.pulseEnd)}};
  }
  return json{{"format", kFormat}, {"outputs", outputs}}.dump(2) + "\n";
}

// One output's entry; throws std::runtime_error saying what is wrong with it.
OutputMemory parseEntry(const json& entry) {
  if (!entry.is_object()) throw std::runtime_error("is not an object");
  OutputMemory memory;
  for (const auto& [key, value] : entry.items()) {
    if (key == "last_set") {
      // null counts the same as an absent key.
      if (value.is_null()) continue;
      if (value != "on" && value != "off") {
        throw std::runtime_error("last_set is " + value.dump() + ", not \"on\", \"off\" or null");
      }
      memory.lastSet = value == "on";
    } else if (key == "off_at" || key == "pulse_end") {
      if (value.is_null()) continue;
      const auto at = value.is_string() ? utcTimeFromText(value.get<std::string>()) : std::nullopt;
      if (!at) {
        throw std::runtime_error(key + " is " + value.dump() +
                                 ", not a UTC time (2027-01-02T10:00:00.000Z) or null");
      }
      (key == "off_at" ? memory.offAt : memory.pulseEnd) = at;
    } else {
      // An unknown key rejects the file as a whole, since parse() passes the error on.
      throw std::runtime_error("has an unknown key \"" + key + "\"");
    }
  }
  return memory;
}

// The file's outputs; throws std::runtime_error saying what is wrong with it.
std::map<Key, OutputMemory> parse(const std::string& text) {
  // With exceptions off, bad JSON comes back as a discarded value, which gets this file's own
  // message.
  const json document = json::parse(text, nullptr, false);
  if (document.is_discarded()) throw std::runtime_error("is not JSON");
  if (!document.is_object() || !document.contains("format") || !document.contains("outputs")) {
    throw std::runtime_error("is not an object with \"format\" and \"outputs\"");
  }
  if (document["format"] != kFormat) {
    throw std::runtime_error("has format " + document["format"].dump() +
                             "; this daemon reads format " + std::to_string(kFormat));
  }
  const json& outputs = document["outputs"];
  if (!outputs.is_object()) throw std::runtime_error("has \"outputs\" that is not an object");
  std::map<Key, OutputMemory> memory;
  for (const auto& [name, entry] : outputs.items()) {
    const auto ref = outputRefFromText(name);
    if (!ref) {
      throw std::runtime_error("has an entry \"" + name +
                               "\", which is no output (0:1/1 to 0:5/5, 1:1/1 to 1:5/9)");
    }
    try {
      OutputMemory remembered = parseEntry(entry);
      if (!empty(remembered)) memory[keyOf(*ref)] = remembered;
    } catch (const std::runtime_error& error) {
      throw std::runtime_error("has an entry \"" + name + "\" that " + error.what());
    }
  }
  return memory;
}

}  // namespace

struct StateStore::Impl {
  std::string directory;
  std::string path;  // DIRECTORY/outputs.json
  std::function<void(Severity, const std::string&)> log;

  mutable std::mutex mutex;      // guards what follows, up to the writer's own
  std::condition_variable wake;  // the writer: a change, or stopping
  std::condition_variable done;  // flush(): a write ended
  std::map<Key, OutputMemory> memory;
  // changes runs ahead of attempted while a change waits for the writer; equal counts mean nothing
  // is due but perhaps a retry.
  std::uint64_t changes = 0;    // set()s that changed something
  std::uint64_t attempted = 0;  // the changes the last write covered, written or failed
  bool stopping = false;
  std::thread writer;

  // The writer's own.
  std::string onDisk;  // what the file holds, as far as this process knows
  // The last write failed; the retry timing and the single warning depend on it.
  bool failing = false;

  void say(Severity severity, const std::string& text) const {
    if (log) log(severity, text);
  }

  // Runs before the writer exists, so it cannot remove a temporary file this store is still
  // writing. Errors are passed over: a leftover does not stop the start.
  void removeTemporaries() {
    const std::string prefix = std::string(kFileName) + kTemporarySuffix;
    std::error_code error;
    for (std::filesystem::directory_iterator it(std::filesystem::u8path(directory), error), end;
         !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().u8string();
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      std::error_code removal;
      if (std::filesystem::remove(it->path(), removal)) {
        say(Severity::info, "removed " + it->path().u8string() + ", left by a write cut short");
      }
    }
  }

  // Runs before the writer starts and so takes no lock. Any problem is logged and leaves the map
  // empty; the daemon starts all the same.
  void load() {
    const auto file = std::filesystem::u8path(path);
    std::error_code error;
    const auto status = std::filesystem::status(file, error);
    // No file yet is normal on a first start, so this comes before the error check and logs
    // nothing.
    if (status.type() == std::filesystem::file_type::not_found) return;
    const auto reject = [this](const std::string& why) {
      say(Severity::warning,
          "the state file " + path + " " + why + ": there is nothing to restore from it");
    };
    if (error) return reject("cannot be read (" + error.message() + ")");
    if (status.type() != std::filesystem::file_type::regular) return reject("is not a file");
    const auto size = std::filesystem::file_size(file, error);
    if (error) return reject("cannot be read (" + error.message() + ")");
    if (size > kLargestFile) {
      return reject("is " + std::to_string(size) + " bytes long, more than " +
                    std::to_string(kLargestFile));
    }
    std::ifstream in(file, std::ios::binary);
    std::string text(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (!in || in.gcount() != static_cast<std::streamsize>(size)) {
      return reject("cannot be read");
    }
    try {
      memory = parse(text);
      // Set only after a good parse. For a rejected file onDisk stays "", which no rendered text
      // equals, so the next change replaces that file.
      onDisk = text;
    } catch (const std::runtime_error& why) {
      reject(why.what());
    }
  }

  void write(const std::string& content) {
    // A change undone before the writer got to it renders the same text and costs no disk write.
    if (content != onDisk) {
      try {
        writeFileAtomically(path, content);
        onDisk = content;
      } catch (const std::exception& error) {
        // One warning for a row of failures, not one per retry.
        if (!failing) {
          say(Severity::warning, std::string(error.what()) +
                                     ": the outputs' states are not kept (trying again every " +
                                     std::to_string(kRetryAfterFailure.count()) + " s)");
        }
        failing = true;
        return;
      }
    }
    // Written, or back to what the file holds.
    if (failing) say(Severity::info, "the outputs' states are written to " + path + " again");
    failing = false;
  }

  // The writer's loop. It holds the mutex except while writing, and ends when stopping is set and
  // no change or due retry is left.
  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    auto retryAt = std::chrono::steady_clock::time_point::max();
    for (;;) {
      const auto due = [this] { return stopping || changes != attempted; };
      if (failing) {
        // Returns for a new change, for stopping or when the retry time comes; a new change is
        // tried at once, without waiting out the delay.
        wake.wait_until(lock, retryAt, due);
      } else {
        wake.wait(lock, due);
      }
      const bool retry = failing && std::chrono::steady_clock::now() >= retryAt;
      // Stopping is looked at only here, so a change still waiting is tried once before the thread
      // ends. A failed write not yet due again is given up.
      if (changes == attempted && !retry) {
        if (stopping) return;
        continue;
      }
      // Taken together with the text under one lock. If changes is 4 here and a set() makes it 5
      // during the write, attempted becomes 4 and the loop goes round again for the fifth.
      const std::uint64_t upTo = changes;
      const std::string content = render(memory);
      lock.unlock();
      write(content);
      if (failing) retryAt = std::chrono::steady_clock::now() + kRetryAfterFailure;
      lock.lock();
      // Counted after a failure too, or flush() would hang on a full disk.
      attempted = upTo;
      done.notify_all();
    }
  }
};

StateStore::StateStore() : impl_(std::make_unique<Impl>()) {}

StateStore::StateStore(std::string directory, std::function<void(Severity, const std::string&)> log)
    : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.directory = std::move(directory);
  impl.log = std::move(log);
  if (impl.directory.empty()) return;
  impl.path = (std::filesystem::u8path(impl.directory) / kFileName).u8string();
  try {
    makeStateDirectory(impl.directory);
  } catch (const std::exception& error) {
    // Not fatal: the store goes on, and writes that fail are reported and retried by the writer.
    impl.say(Severity::warning, error.what());
  }
  impl.removeTemporaries();
  impl.load();
  impl.writer = std::thread([&impl] { impl.run(); });
}

StateStore::~StateStore() {
  flush();
  if (impl_->writer.joinable()) {
    {
      const std::lock_guard<std::mutex> lock(impl_->mutex);
      // Set under the mutex, so the writer cannot miss it between testing its condition and going
      // to sleep.
      impl_->stopping = true;
    }
    impl_->wake.notify_one();
    impl_->writer.join();
  }
}

OutputMemory StateStore::get(const OutputRef& output) const {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  const auto found = impl_->memory.find(keyOf(output));
  return found == impl_->memory.end() ? OutputMemory{} : found->second;
}

void StateStore::set(const OutputRef& output, const OutputMemory& memory) {
  set({{output, memory}});
}

// The whole list goes in under one lock and counts as one change, so the file does not show half
// of it. If an output appears twice, the later entry wins.
void StateStore::set(const std::vector<std::pair<OutputRef, OutputMemory>>& memories) {
  {
    const std::lock_guard<std::mutex> lock(impl_->mutex);
    bool changed = false;
    for (const auto& [output, memory] : memories) {
      const Key key = keyOf(output);
      const auto found = impl_->memory.find(key);
      // Skips what changes nothing: an empty memory for an output without an entry, or one equal
      // to the entry. Past this line an empty memory has an entry, so `found` can be erased.
      if (found == impl_->memory.end() ? empty(memory) : found->second == memory) continue;
      if (empty(memory)) {
        impl_->memory.erase(found);
      } else {
        impl_->memory[key] = memory;
      }
      changed = true;
    }
    if (!changed) return;
    ++impl_->changes;
  }
  impl_->wake.notify_one();
}

void StateStore::flush() {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  // Without a writer nobody would raise attempted, and the wait would not end.
  if (!impl_->writer.joinable()) return;
  const std::uint64_t upTo = impl_->changes;
  // Changes made by others during the wait do not prolong it. A return means the write was tried,
  // not that it succeeded.
  impl_->done.wait(lock, [this, upTo] { return impl_->attempted >= upTo; });
}

const std::string& StateStore::directory() const { return impl_->directory; }

}  // namespace mirdane::daemon
