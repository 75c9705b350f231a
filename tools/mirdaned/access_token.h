// The bearer tokens clients may send, each read from a file of its own (never from the command
// line) and read again on SIGHUP. A token has a name, which the log and the audit trail show
// instead of the token, a role (read or operate) and, for an operate token, the outputs it may
// switch. A presented token is compared in constant time with every token, so that how long the
// check takes tells nothing about which token, if any, matched.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay_rules.h"

namespace mirdane::daemon {

// True when `a` and `b` are equal; the time taken depends only on their lengths.
bool sameSecret(std::string_view a, std::string_view b);

// Who sent a request that carried a token: what its commands are done as.
struct TokenHolder {
  std::string name;
  Role role = Role::operate;
  // An operate token limited to some outputs; null: every output.
  std::shared_ptr<const std::vector<OutputRef>> allowed;
};

class AccessToken {
 public:
  // No token: every request is let in (allowed on loopback only, which the options check).
  AccessToken() = default;
  // One operate token named "default", read from `path` (as readSecretFile does: a regular
  // file, at most kSecretFileLimit bytes; a file others may read is logged as a warning); throws
  // std::runtime_error naming the file (never its content) when it cannot be read or holds no
  // token.
  explicit AccessToken(std::string path);
  // Every token of `rules`, each read from its file as above; none: no token is required.
  explicit AccessToken(std::vector<TokenRule> rules);

  // The rules for the token set of the options: `tokens` as given, and `tokenFile`, when set and
  // no token of `tokens` is read from it, as one more operate token named "default".
  static std::vector<TokenRule> rulesWith(std::vector<TokenRule> tokens,
                                          const std::string& tokenFile);

  bool required() const;
  // The names of the tokens in use, in their order.
  std::vector<std::string> names() const;
  // The rules the tokens in use were read by.
  std::vector<TokenRule> rules() const;
  // Reads every file again; when any fails, keeps the whole set in use and throws as above.
  void reload();
  // Reads the files of `rules` and puts them in use whole; on failure keeps the set in use and
  // throws as above.
  void replace(std::vector<TokenRule> rules);
  // True when no token is required or `presented` is one of the tokens.
  bool accepts(std::string_view presented) const;
  // The holder of `presented` when it is one of the tokens; null when it is none, or when no
  // token is required.
  std::shared_ptr<const TokenHolder> holderOf(std::string_view presented) const;

 private:
  struct Entry {
    std::shared_ptr<const TokenHolder> holder;
    std::string secret;
  };
  static std::string readToken(const std::string& path);
  static std::vector<Entry> read(const std::vector<TokenRule>& rules);

  mutable std::mutex mutex_;
  std::vector<TokenRule> rules_;
  std::vector<Entry> entries_;
};

}  // namespace mirdane::daemon
