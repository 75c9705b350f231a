/*
 * Gives each test a freshly loaded library and owns the boards it plugs in. Teardown unloads the
 * library while the boards still exist, so their firmware can count the closes that unloading
 * causes.
 */
#include "library_fixture.h"

#include <algorithm>
#include <stdexcept>

#include "boards/uhid_board.h"

namespace vm {

Bytes requestAsReceived(BoardKind kind, const Bytes& head) {
  // `head` may hold at most 64 bytes. {0x31} becomes 00 31 and 63 bytes of FF for UHID, and the
  // same without the leading 00 for a gadget.
  Bytes bytes(65, 0xFF);
  bytes[0] = 0x00;
  std::copy(head.begin(), head.end(), bytes.begin() + 1);
  if (kind == BoardKind::gadget) bytes.erase(bytes.begin());
  return bytes;
}

LibraryTest::LibraryTest() : lib(MIRDANE_LIBRARY_PATH) {}

void LibraryTest::SetUp() { ASSERT_TRUE(lib.load()) << dlerror(); }

void LibraryTest::TearDown() {
  EXPECT_TRUE(lib.unload());
  for (const auto& board : boards) {
    const auto* const uhid = dynamic_cast<const UhidBoard*>(board.get());
    if (uhid == nullptr) continue;
    // The firmware thread counts a close only when it reads the event, which may be after unload()
    // returns, hence the wait.
    EXPECT_TRUE(Board::waitFor([&] { return uhid->closes() == uhid->opens(); }))
        << uhid->serial() << ": opened " << uhid->opens() << " times, closed " << uhid->closes();
  }
}

Board& LibraryTest::plug(BoardKind kind, int series, int boardNumber) {
  boards.push_back(makeBoard(kind, series, boardNumber));
  if (boards.back()->waitForNode().empty()) {
    throw std::runtime_error(std::string("no hidraw node for a ") + kindName(kind) + " board");
  }
  return *boards.back();
}

std::string kindParameterName(const testing::TestParamInfo<BoardKind>& info) {
  return kindName(info.param);
}

}  // namespace vm
