// Reading the files the daemon is given secrets and keys in (the token, the broker password, the
// TLS key and certificate). Such a path may name anything: a FIFO that no one writes would block
// the read, /dev/zero would fill memory. So the file is opened without blocking, kept only when
// the opened descriptor is a regular file, and read up to a cap.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace mirdane::daemon {

// Caps on what is read: a token or a password is a line, a PEM file a few certificates.
constexpr std::size_t kSecretFileLimit = 64 * 1024;
constexpr std::size_t kPemFileLimit = 1024 * 1024;

class SecretFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FileContent {
  std::string bytes;
  // A warning for the log when others may read or change the file ("" otherwise); never quotes
  // the content.
  std::string warning;
};

// Reads `path`, described as `what` in messages (e.g. "the token file"). `secret`: the file is
// one others must not read, so group or other access is warned about; otherwise only write access
// by others is. Throws SecretFileError naming `what` and the path when the file cannot be opened,
// is not a regular file (a directory, a FIFO, a device) or holds more than `limit` bytes.
FileContent readSecretFile(const std::string& what, const std::string& path, std::size_t limit,
                           bool secret);

// "64 KiB", "1 MiB": a cap as people read it.
std::string sizeText(std::size_t bytes);

}  // namespace mirdane::daemon
