// What the behaviour suite in the virtual machine shares: libmirdane.so loaded at the start of
// each test and unloaded at its end, boards of either kind plugged in by the test, timed calls,
// and the library's requests as a board of each kind receives them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "boards/board.h"
#include "loaded_library.h"

namespace vm {

using Bytes = std::vector<std::uint8_t>;
using Milliseconds = std::chrono::milliseconds;

// The library's wait bound (each write and each read), and slack for scheduling on an emulated
// machine whose two processors are shared with the boards' firmware.
constexpr Milliseconds kBound{1000};
constexpr Milliseconds kSlack{500};

// A request as the library writes it (report ID 0, then `head`, then filler 0xFF), as a board of
// `kind` receives it: usbhid strips the report ID before the USB transfer, UHID passes all 65.
Bytes requestAsReceived(BoardKind kind, const Bytes& head);

template <typename Call>
Milliseconds timed(Call call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration_cast<Milliseconds>(std::chrono::steady_clock::now() - start);
}

class LibraryTest : public testing::Test {
 protected:
  LibraryTest();
  void SetUp() override;
  // Unloads the library, then checks that every UHID board saw as many closes as opens: no
  // channel is left open.
  void TearDown() override;

  // Plugs in a board and waits until the kernel has made its node; throws when it does not.
  Board& plug(BoardKind kind, int series, int boardNumber);

  mirdane::test_support::LoadedLibrary lib;
  std::vector<std::unique_ptr<Board>> boards;
};

// The same, for each kind of board.
class LibraryTestOnEachKind : public LibraryTest, public testing::WithParamInterface<BoardKind> {
 protected:
  Board& plug(int series, int boardNumber) {
    return LibraryTest::plug(GetParam(), series, boardNumber);
  }
};

std::string kindParameterName(const testing::TestParamInfo<BoardKind>& info);

}  // namespace vm
