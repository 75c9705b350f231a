// Loading and unloading libmirdane-sim.so again and again leaves the host no bigger. The library
// allocates through the host's operator new (the C++ runtime is shared), which this program
// replaces with one that counts the blocks alive; under AddressSanitizer LeakSanitizer checks too.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "mirdane_sim.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

std::atomic<long> gLiveBlocks{0};

void* counted(std::size_t bytes) {
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) throw std::bad_alloc();
  gLiveBlocks.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void released(void* block) noexcept {
  if (block == nullptr) return;
  gLiveBlocks.fetch_sub(1, std::memory_order_relaxed);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t bytes) { return counted(bytes); }
void* operator new[](std::size_t bytes) { return counted(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return counted(bytes);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t bytes, const std::nothrow_t& tag) noexcept {
  return operator new(bytes, tag);
}
void operator delete(void* block) noexcept { released(block); }
void operator delete[](void* block) noexcept { released(block); }
void operator delete(void* block, std::size_t) noexcept { released(block); }
void operator delete[](void* block, std::size_t) noexcept { released(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { released(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { released(block); }

namespace {

void observeNothing(void*, const char*, const std::uint8_t*, std::int32_t, const std::uint8_t*,
                    std::int32_t) {}

template <typename Fn>
Fn symbol(void* module, const char* name) {
  return reinterpret_cast<Fn>(dlsym(module, name));
}

// One host session: load, use every function (an observer set, a board left open), unload.
void session() {
  void* module = dlopen(MIRDANE_SIM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  const auto open = symbol<decltype(&openMirdane)>(module, "openMirdane");
  const auto close = symbol<decltype(&closeMirdane)>(module, "closeMirdane");
  const auto writeOne = symbol<decltype(&writeRelayOutput)>(module, "writeRelayOutput");
  const auto writeAll = symbol<decltype(&writeRelayOutputAll)>(module, "writeRelayOutputAll");
  const auto read = symbol<decltype(&readRelayData)>(module, "readRelayData");
  const auto observe =
      symbol<decltype(&mirdaneSimObserveExchanges)>(module, "mirdaneSimObserveExchanges");
  ASSERT_TRUE(open && close && writeOne && writeAll && read && observe);

  observe(observeNothing, nullptr);
  MirdaneHandle five = open(nullptr, 0, 1);
  MirdaneHandle nine = open(nullptr, 1, 2);
  ASSERT_NE(five, nullptr);
  ASSERT_NE(nine, nullptr);
  EXPECT_EQ(writeOne(five, 0, 1, 3, 1), 0);
  std::array<std::uint8_t, 9> states{1, 0, 1, 0, 1, 0, 1, 0, 1};
  EXPECT_EQ(writeAll(nine, 1, 2, states.data(), 9), 0);
  EXPECT_EQ(read(five, 0, 1, states.data(), 5), 0);
  EXPECT_EQ(states[2], 1);
  EXPECT_EQ(close(five, 0, 1), 0);
  // 1:2 stays open: unloading closes it.
  EXPECT_EQ(dlclose(module), 0);
}

TEST(SimLibraryUnload, LoadingAndUnloadingLeavesNoBlockBehind) {
  unsetenv("MIRDANE_SIM_BOARDS");
  unsetenv("MIRDANE_SIM_STATE");
  session();  // the C++ runtime's and the test framework's own first-use blocks settle
  if (HasFatalFailure()) return;
  const long before = gLiveBlocks.load();
  constexpr int kSessions = 200;
  for (int i = 0; i < kSessions && !HasFatalFailure(); ++i) session();
  if (HasFatalFailure()) return;
  const long after = gLiveBlocks.load();
  EXPECT_EQ(after, before) << (after - before) / kSessions << " blocks left per load and unload";
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer found unreachable blocks";
#endif
}

}  // namespace
