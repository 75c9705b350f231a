// Run from the unpacked zip: the mirdane.dll beside it loads, exports the five functions and
// finds no board in Wine's device list.
#include <gtest/gtest.h>
#include <windows.h>

#include "library_under_test.h"

namespace {

using library_under_test::Library;
using library_under_test::programDirectory;

TEST(UnpackedPackage, DllBesideTheProgramLoadsAndAnswers) {
  const std::wstring path = programDirectory() + L"mirdane.dll";
  ASSERT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
  Library library;
  ASSERT_TRUE(library.load(path));

  wchar_t loaded[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameW(library.module, loaded, MAX_PATH), 0u);
  EXPECT_EQ(_wcsicmp(loaded, path.c_str()), 0);
  EXPECT_EQ(library.open(nullptr, 0, 1), nullptr);
  EXPECT_TRUE(library.unload());
}

}  // namespace
