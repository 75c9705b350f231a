/*
 * Reads a whole file into memory under a cap and reports failures as SecretFileError. On POSIX the
 * path is opened once, and the type, size, mode and bytes all come from that one descriptor, so a
 * path replaced meanwhile cannot mix two files. The size is checked before the read and again
 * after it. Loose permissions do not fail the read; they leave a warning beside the content.
 */
#include "secret_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <filesystem>
#include <fstream>
#include <system_error>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace mirdane::daemon {

// Uses the largest unit that divides the size evenly: 65536 is no whole number of MiB but is 64 *
// 1024, so "64 KiB"; 1536 fits neither and stays "1536 bytes".
std::string sizeText(std::size_t bytes) {
  if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

namespace {

[[noreturn]] void tooLarge(const std::string& what, const std::string& path, std::size_t limit) {
  throw SecretFileError(what + " " + path + " is larger than " + sizeText(limit) +
                        ", the most read from it");
}

#if !defined(_WIN32)

std::string kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

// The mask drops the file type bits, leaving at most four octal digits, which fit the buffer with
// their terminator: "0640".
std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Closes the descriptor however the read ends.
struct Descriptor {
  // Negative when open() failed; the destructor then has nothing to close.
  int fd;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

#endif

}  // namespace

FileContent readSecretFile(const std::string& what, const std::string& path, std::size_t limit,
                           bool secret) {
  FileContent content;
#if defined(_WIN32)
  // Windows has no FIFO to open by name, and its devices are not reached through paths given
  // here; a regular-file check and the cap are what is needed.
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) {
    throw SecretFileError(what + " " + path + " cannot be read: " +
                          (error ? error.message() : std::string("it does not exist")));
  }
  if (!std::filesystem::is_regular_file(status)) {
    throw SecretFileError(what + " " + path + " is not a regular file");
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) throw SecretFileError(what + " " + path + " cannot be read");
  // One byte more than allowed, so that a file over the cap shows itself by filling the extra
  // byte.
  content.bytes.resize(limit + 1);
  file.read(content.bytes.data(), static_cast<std::streamsize>(content.bytes.size()));
  // A file shorter than the buffer sets eof and fail, which is the normal case here; bad() picks
  // out real read errors.
  if (file.bad()) throw SecretFileError(what + " " + path + " cannot be read");
  content.bytes.resize(static_cast<std::size_t>(file.gcount()));
  if (content.bytes.size() > limit) tooLarge(what, path, limit);
  (void)secret;
#else
  // O_NONBLOCK: opening a FIFO does not wait for a writer (nor a device for its carrier).
  const Descriptor file{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) {
    throw SecretFileError(what + " " + path + " cannot be read: " + std::strerror(errno));
  }
  struct stat about {};
  if (fstat(file.fd, &about) != 0) {
    throw SecretFileError(what + " " + path + " cannot be read: " + std::strerror(errno));
  }
  if (!S_ISREG(about.st_mode)) {
    throw SecretFileError(what + " " + path + " is not a regular file (it is " +
                          kindOf(about.st_mode) + ")");
  }
  // The sign is tested first, as a negative size would become a huge number in the cast.
  if (about.st_size < 0 || static_cast<unsigned long long>(about.st_size) > limit) {
    tooLarge(what, path, limit);
  }
  // Up to one byte past the cap, so a file that grew since fstat is noticed too.
  content.bytes.resize(limit + 1);
  std::size_t got = 0;
  // read() may return less than asked for, so it is repeated until the end of the file (0) or a
  // full buffer.
  while (got < content.bytes.size()) {
    const ssize_t part = read(file.fd, content.bytes.data() + got, content.bytes.size() - got);
    if (part == 0) break;
    if (part < 0) {
      // A signal interrupted the call before it read anything; it is tried again.
      if (errno == EINTR) continue;
      throw SecretFileError(what + " " + path + " cannot be read: " + std::strerror(errno));
    }
    got += static_cast<std::size_t>(part);
  }
  content.bytes.resize(got);
  if (got > limit) tooLarge(what, path, limit);
  // A secret is checked for group and other read or write, the rest for write alone. With mode
  // 0640 the group read bit warns for a secret; a certificate with 0644 has none of the write bits
  // and passes quietly.
  const mode_t others = secret ? (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH) : (S_IWGRP | S_IWOTH);
  if ((about.st_mode & others) != 0) {
    content.warning = what + " " + path + " has mode " + modeText(about.st_mode) +
                      ": other users may " + (secret ? "read or change it" : "change it") +
                      " (chmod " + (secret ? "go=" : "go-w") + " it)";
  }
#endif
  return content;
}

}  // namespace mirdane::daemon
