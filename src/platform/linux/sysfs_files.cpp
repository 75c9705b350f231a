/*
 * Reads small sysfs files into the caller's buffer and picks values out of them without
 * allocating. The views returned by readFile and ueventValue point into that buffer, so they are
 * good only until it is reused or goes out of scope. Failure travels as an empty view, which
 * parseHex refuses, so a chain of calls needs one check at its end.
 */
#include "platform/linux/sysfs_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace mirdane::platform::sysfs {

std::string_view readFile(const char* path, char (&buffer)[kFileBytes]) noexcept {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::size_t filled = 0;
  // Stops at end of file, on an error or when the buffer is full; what was read until then is
  // returned, without a NUL.
  while (filled < kFileBytes) {
    const ssize_t got = read(fd, buffer + filled, kFileBytes - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  close(fd);
  return std::string_view(buffer, filled);
}

std::string_view ueventValue(std::string_view uevent, std::string_view key) noexcept {
  std::size_t lineStart = 0;
  while (lineStart < uevent.size()) {
    std::size_t lineEnd = uevent.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = uevent.size();
    const std::string_view line = uevent.substr(lineStart, lineEnd - lineStart);
    // The size test keeps the index of '=' in range, and the '=' test stops HID_ID from matching a
    // longer key such as HID_IDX.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
    lineStart = lineEnd + 1;
  }
  return {};
}

bool parseHex(std::string_view text, std::size_t maxDigits, unsigned long& value) noexcept {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // The limit also bounds the result: 4 digits give at most 0xFFFF.
  if (text.empty() || text.size() > maxDigits) return false;
  value = 0;
  for (const char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      // By now value may hold the digits before the bad one, so it means nothing after false.
      return false;
    }
    value = value * 16 + digit;
  }
  return true;
}

}  // namespace mirdane::platform::sysfs
