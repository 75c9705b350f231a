// The version resource and the manifest embedded in the built DLLs, mirdane.dll and
// mirdane-sim.dll, read back the way Windows reads them.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "library_under_test.h"

namespace {

using library_under_test::programDirectory;

// The DLLs by name, without ".dll".
const wchar_t* const kLibraries[] = {L"mirdane", L"mirdane-sim"};

// The name is appended with nothing between, so programDirectory() has to end in a path separator.
std::wstring dllPath(const std::wstring& library) { return programDirectory() + library + L".dll"; }

// Cuts each wide unit down to one char, which keeps the text intact only for ASCII. That is enough
// here, since it is used only on the library names shown in test traces.
std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Returns the whole version resource as raw bytes, or an empty vector when either the size query
// or the fetch fails. Callers assert that it is not empty before querying it.
std::vector<unsigned char> versionBlock(const std::wstring& library) {
  const std::wstring path = dllPath(library);
  DWORD unused = 0;
  const DWORD bytes = GetFileVersionInfoSizeW(path.c_str(), &unused);
  std::vector<unsigned char> block(bytes);
  if (bytes == 0 || !GetFileVersionInfoW(path.c_str(), 0, bytes, block.data())) block.clear();
  return block;
}

// Each version is packed as four 16-bit parts across two DWORDs: the MS half 0x00010000 is major
// 1, minor 0, and the LS half 0 is build 0, revision 0, which reads as 1.0.0.0.
TEST(VersionResource, FixedPartCarriesFileAndProductVersion1000) {
  for (const std::wstring library : kLibraries) {
    SCOPED_TRACE(narrow(library));
    std::vector<unsigned char> block = versionBlock(library);
    ASSERT_FALSE(block.empty());
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The query gives back a pointer into block, not a copy, so block has to stay alive and
    // unchanged while fixed is in use.
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00000000u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00000000u);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
  }
}

TEST(VersionResource, StringTableHoldsTheUsualFields) {
  for (const std::wstring library : kLibraries) {
    SCOPED_TRACE(narrow(library));
    const std::wstring fileName = library + L".dll";
    std::vector<unsigned char> block = versionBlock(library);
    ASSERT_FALSE(block.empty());

    struct Translation {
      WORD language;
      WORD codePage;
    }* translation = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &length));
    // The resource may list several language and code page pairs; only the first one is used
    // below.
    ASSERT_GE(length, sizeof(Translation));
    wchar_t prefix[64];
    // String tables are keyed by both numbers as four hex digits each: language 0x0409 with code
    // page 0x04B0 would give \StringFileInfo\040904b0\. That is 25 characters plus the terminator,
    // well within the 64 units.
    swprintf(prefix, 64, L"\\StringFileInfo\\%04x%04x\\", translation->language,
             translation->codePage);

    struct Field {
      const wchar_t* name;
      const wchar_t* expected;  // nullptr: any non-empty text
    };
    // Two expected values point into library and fileName, so the table must not outlive this pass
    // of the loop.
    const Field fields[] = {
        {L"CompanyName", nullptr},    {L"FileDescription", nullptr},
        {L"FileVersion", L"1.0.0.0"}, {L"InternalName", library.c_str()},
        {L"LegalCopyright", nullptr}, {L"OriginalFilename", fileName.c_str()},
        {L"ProductName", L"mirdane"}, {L"ProductVersion", L"1.0.0.0"},
    };
    for (const Field& field : fields) {
      SCOPED_TRACE(std::string(field.name, field.name + wcslen(field.name)));
      wchar_t* value = nullptr;
      UINT units = 0;
      const std::wstring query = std::wstring(prefix) + field.name;
      ASSERT_TRUE(
          VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &units));
      ASSERT_NE(value, nullptr);
      if (field.expected != nullptr) {
        EXPECT_EQ(std::wstring(value), std::wstring(field.expected));
      } else {
        EXPECT_GT(wcslen(value), 0u);
      }
    }
  }
}

// RT_MANIFEST as a wide resource type (the RT_ macros follow the build's character set).
const LPCWSTR kManifestType = MAKEINTRESOURCEW(24);

// For a resource identified by number, the name argument is that number itself and not a string,
// so it is stored as an integer and never dereferenced. Returning TRUE keeps the enumeration
// going, so a second manifest would be counted too.
BOOL CALLBACK collectName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR names) {
  reinterpret_cast<std::vector<ULONG_PTR>*>(names)->push_back(reinterpret_cast<ULONG_PTR>(name));
  return TRUE;
}

TEST(Manifest, OnlyResourceTwoRequestingAsInvokerWithoutUiAccess) {
  for (const std::wstring library : kLibraries) {
    SCOPED_TRACE(narrow(library));
    // Mapped as data only: no DllMain runs and no imports are resolved.
    const HMODULE module =
        LoadLibraryExW(dllPath(library).c_str(), nullptr,
                       LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr);

    std::vector<ULONG_PTR> names;
    // The result is not checked, because a module without a manifest leaves names empty and the
    // size assertion catches that.
    EnumResourceNamesW(module, kManifestType, collectName, reinterpret_cast<LONG_PTR>(&names));
    ASSERT_EQ(names.size(), 1u) << "exactly one manifest";
    EXPECT_EQ(names[0], 2u) << "a DLL's manifest is resource 2";

    const HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(2), kManifestType);
    ASSERT_NE(found, nullptr);
    const HGLOBAL loaded = LoadResource(module, found);
    ASSERT_NE(loaded, nullptr);
    const char* bytes = static_cast<const char*>(LockResource(loaded));
    // Resource data has no terminator, so the length comes from SizeofResource.
    const std::string text(bytes, SizeofResource(module, found));

    EXPECT_NE(text.find("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"),
              std::string::npos);
    // Nothing else is asked for: no dependencies, compatibility or application settings.
    for (const char* absent : {"<dependency", "<compatibility", "<application", "<file"}) {
      // The searched texts leave the tag open, so an element with attributes is found as well.
      EXPECT_EQ(text.find(absent), std::string::npos) << absent;
    }
    FreeLibrary(module);
  }
}

}  // namespace
