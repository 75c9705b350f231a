#include "access_token.h"

#include <stdexcept>

#include "log_line.h"
#include "secret_file.h"

namespace mirdane::daemon {

bool sameSecret(std::string_view a, std::string_view b) {
  const std::size_t length = a.size() > b.size() ? a.size() : b.size();
  std::size_t difference = a.size() ^ b.size();
  for (std::size_t i = 0; i < length; ++i) {
    const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    difference |= static_cast<std::size_t>(x ^ y);
  }
  return difference == 0;
}

AccessToken::AccessToken(std::string path) : path_(std::move(path)) { token_ = readToken(path_); }

std::string AccessToken::readToken(const std::string& path) {
  FileContent content = readSecretFile("the token file", path, kSecretFileLimit, true);
  if (!content.warning.empty()) logLine(Severity::warning, content.warning);
  std::string token = std::move(content.bytes);
  // A trailing line break (as editors and `echo` leave) is not part of the token.
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ' ||
                            token.back() == '\t')) {
    token.pop_back();
  }
  if (token.empty()) throw std::runtime_error("the token file " + path + " holds no token");
  if (token.find_first_of(" \t\r\n") != std::string::npos) {
    throw std::runtime_error("the token file " + path + " holds more than one line or word");
  }
  return token;
}

void AccessToken::reload() {
  if (path_.empty()) return;
  std::string token = readToken(path_);
  const std::lock_guard<std::mutex> lock(mutex_);
  token_ = std::move(token);
}

bool AccessToken::accepts(std::string_view presented) const {
  if (path_.empty()) return true;
  const std::lock_guard<std::mutex> lock(mutex_);
  return sameSecret(presented, token_);
}

}  // namespace mirdane::daemon
