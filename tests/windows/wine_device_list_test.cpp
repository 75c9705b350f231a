// The real DLL against Wine's own device list, which holds no relay board: it loads, finds
// nothing on any slot, and unloads cleanly.
#include <gtest/gtest.h>
#include <windows.h>

#include "library_under_test.h"
#include "substitute_setupapi/device_list_control.h"

namespace {

using library_under_test::Library;
using library_under_test::programDirectory;

TEST(WineDeviceList, OpensNoBoardOnAnySlotAndUnloadsCleanly) {
  Library library;
  ASSERT_TRUE(library.load(programDirectory() + L"mirdane.dll"));
  // Wine's own setupapi answers here, not the test substitute.
  const HMODULE setupapi = GetModuleHandleW(L"setupapi.dll");
  ASSERT_NE(setupapi, nullptr);
  EXPECT_EQ(GetProcAddress(setupapi, substitute::kMarkerExport), nullptr);

  for (int32_t series = 0; series <= 1; ++series) {
    for (int32_t board = 1; board <= 5; ++board) {
      SCOPED_TRACE(testing::Message() << "series " << series << " board " << board);
      EXPECT_EQ(library.open(nullptr, series, board), nullptr);
      EXPECT_EQ(library.close(nullptr, series, board), -1);
    }
  }
  EXPECT_TRUE(library.unload());
  EXPECT_EQ(GetModuleHandleW(L"mirdane.dll"), nullptr);
}

}  // namespace
