#include "state_store.h"

#include <map>
#include <mutex>
#include <stdexcept>

namespace mirdane::daemon {

struct StateStore::Impl {
  std::string directory;
  std::function<void(Severity, const std::string&)> log;
  mutable std::mutex mutex;
  std::map<std::pair<std::size_t, int>, OutputMemory> memory;  // [board index, output]
};

namespace {
std::pair<std::size_t, int> keyOf(const OutputRef& output) {
  return {common::boardIndex(output.board), output.output};
}
}  // namespace

void writeFileAtomically(const std::string& path, const std::string&) {
  throw std::runtime_error("cannot write " + path + ": not built yet");
}

StateStore::StateStore() : impl_(std::make_unique<Impl>()) {}

StateStore::StateStore(std::string directory, std::function<void(Severity, const std::string&)> log)
    : impl_(std::make_unique<Impl>()) {
  impl_->directory = std::move(directory);
  impl_->log = std::move(log);
}

StateStore::~StateStore() { flush(); }

OutputMemory StateStore::get(const OutputRef& output) const {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  const auto found = impl_->memory.find(keyOf(output));
  return found == impl_->memory.end() ? OutputMemory{} : found->second;
}

void StateStore::set(const OutputRef& output, const OutputMemory& memory) {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->memory[keyOf(output)] = memory;
}

void StateStore::flush() {}

const std::string& StateStore::directory() const { return impl_->directory; }

}  // namespace mirdane::daemon
