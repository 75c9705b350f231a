// The bearer token clients must send, read from a file (never from the command line) and read
// again on SIGHUP. It is compared in constant time and never logged.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mirdane::daemon {

// True when `a` and `b` are equal; the time taken depends only on their lengths.
bool sameSecret(std::string_view a, std::string_view b);

class AccessToken {
 public:
  // No file: every request is let in (allowed on loopback only, which the options check).
  AccessToken() = default;
  // Reads the file (as readSecretFile does: a regular file, at most kSecretFileLimit bytes; a
  // file others may read is logged as a warning); throws std::runtime_error naming the file (never
  // its content) when it cannot be read or holds no token.
  explicit AccessToken(std::string path);

  bool required() const { return !path_.empty(); }
  // Reads the file again; on failure keeps the token it had and throws as above.
  void reload();
  // True when no token is required or `presented` is the token.
  bool accepts(std::string_view presented) const;

 private:
  static std::string readToken(const std::string& path);

  std::string path_;
  mutable std::mutex mutex_;
  std::string token_;
};

}  // namespace mirdane::daemon
