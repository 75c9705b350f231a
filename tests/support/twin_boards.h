// Twin boards, two boards answering at one product identifier, written once for the suites whose
// boards sit in a hidraw listing: faked under umockdev, and the kernel's own in the virtual
// machine. Each suite plugs the boards in its own way; what the library must then do is the same.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "loaded_library.h"

namespace mirdane::test_support {

// The boards a fixture plugged in: `low` and `high` both board 0:1, `low` at the lower node
// number whatever order the listing names them in; `others` at other identifiers, never to be
// written to. A Board has unplug(), states() (indexable by output - 1) and requests().
template <typename Board>
struct TwinBoards {
  Board& low;
  Board& high;
  std::vector<const Board*> others;
};

// The board at the lower node number is found and only it is written to, and opened again too;
// once it is unplugged its handle fails and, closed, the next open finds its twin.
template <typename Board>
void expectTheLowerNodeFirstThenItsTwin(LoadedLibrary& lib, const TwinBoards<Board>& twins) {
  const MirdaneHandle first = lib.open(nullptr, 0, 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(lib.writeOne(first, 0, 1, 2, 1), 0);
  EXPECT_EQ(twins.low.states()[1], 1);
  // Opened again while it answers, it is probed on its own channel: its twin is never asked.
  EXPECT_EQ(lib.open(nullptr, 0, 1), first);
  EXPECT_TRUE(twins.high.requests().empty());

  twins.low.unplug();
  EXPECT_EQ(lib.writeOne(first, 0, 1, 2, 0), -1);
  EXPECT_EQ(lib.close(first, 0, 1), 0);
  const MirdaneHandle second = lib.open(nullptr, 0, 1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(lib.writeOne(second, 0, 1, 4, 1), 0);
  EXPECT_EQ(twins.high.states()[3], 1);
  for (const Board* other : twins.others) EXPECT_TRUE(other->requests().empty());
}

}  // namespace mirdane::test_support
