// Small reads from sysfs: a whole attribute file, and one KEY=value line of a uevent file.
#pragma once

#include <cstddef>
#include <string_view>

namespace mirdane::platform::sysfs {

// Room for any uevent or attribute file the scan reads.
constexpr std::size_t kFileBytes = 4096;

// Reads the file at `path` into `buffer` (room for kFileBytes). The text read, or an empty view
// when the file cannot be opened or read.
std::string_view readFile(const char* path, char (&buffer)[kFileBytes]) noexcept;

// The value of the line "key=value" in uevent text, without the line end; empty when absent.
std::string_view ueventValue(std::string_view uevent, std::string_view key) noexcept;

// Parses up to `maxDigits` hexadecimal digits (and nothing else but a line end after them).
// False when `text` is empty, too long or holds anything else.
bool parseHex(std::string_view text, std::size_t maxDigits, unsigned long& value) noexcept;

}  // namespace mirdane::platform::sysfs
