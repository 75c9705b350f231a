/*
 * Fills closed descriptors 0 to 2, and turns the first failure seen on the output stream into one
 * message and one callback.
 */
#include "standard_output.h"

#include <cerrno>
#include <cstring>
#include <string>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace mirdane::cli {

void holdClosedStandardStreams() {
#if !defined(_WIN32)
  // Ascending order matters: with 0 and 2 closed, 0 is filled first, so the next open() returns 2.
  for (int stream = 0; stream <= 2; ++stream) {
    if (fcntl(stream, F_GETFD) != -1 || errno != EBADF) continue;
    // open() hands out the lowest free number, which is this one.
    const int held = open("/dev/null", O_RDONLY);
    if (held >= 0 && held != stream) close(held);
  }
#endif
}

bool OutputCheck::passed() {
  if (failed_) return false;
  if (out_.good()) return true;
  const int reason = errno;
  // Set before the callback, so a nested call returns false without a second message.
  failed_ = true;
  err_ << "mirdane: standard output could not be written"
       << (reason != 0 ? std::string(": ") + std::strerror(reason) : std::string()) << std::endl;
  if (onFailure_) onFailure_();
  return false;
}

}  // namespace mirdane::cli
