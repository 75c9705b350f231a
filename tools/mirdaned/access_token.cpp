/*
 * Reads tokens from their files and finds the holder of a token a client presents. read() builds a
 * complete set of entries without touching the one in use, and replace() puts it in place under
 * the mutex together with its rules, so a lookup meets the old set or the new one, not a mixture.
 * Holders are handed out as shared pointers: one given to a request stays valid after a reload
 * drops its token.
 */
#include "access_token.h"

#include <stdexcept>

#include "log_line.h"
#include "secret_file.h"

namespace mirdane::daemon {

bool sameSecret(std::string_view a, std::string_view b) {
  const std::size_t length = a.size() > b.size() ? a.size() : b.size();
  // Unequal lengths set a bit here at once. Without it "ab" and "ab" followed by a zero byte would
  // compare equal, as the shorter text is padded with zeros below.
  std::size_t difference = a.size() ^ b.size();
  for (std::size_t i = 0; i < length; ++i) {
    const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    difference |= static_cast<std::size_t>(x ^ y);
  }
  return difference == 0;
}

namespace {

TokenRule defaultToken(std::string path) {
  TokenRule rule;
  rule.name = "default";
  rule.file = std::move(path);
  rule.role = Role::operate;
  return rule;
}

}  // namespace

AccessToken::AccessToken(std::string path)
    : AccessToken(std::vector<TokenRule>{defaultToken(std::move(path))}) {}

// The members are initialised in the order of their declaration, rules_ before entries_, so read()
// finds the rules already moved in.
AccessToken::AccessToken(std::vector<TokenRule> rules)
    : rules_(std::move(rules)), entries_(read(rules_)) {}

std::vector<TokenRule> AccessToken::rulesWith(std::vector<TokenRule> tokens,
                                              const std::string& tokenFile) {
  if (tokenFile.empty()) return tokens;
  for (const TokenRule& token : tokens) {
    // The rule given in full wins over the default one, with its own name, role and outputs. Paths
    // are compared as text: two spellings of one file give two tokens.
    if (token.file == tokenFile) return tokens;
  }
  tokens.push_back(defaultToken(tokenFile));
  return tokens;
}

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
  // "abc" with a line break after it has become "abc" by now; "abc def" still holds a space and is
  // refused.
  if (token.find_first_of(" \t\r\n") != std::string::npos) {
    throw std::runtime_error("the token file " + path + " holds more than one line or word");
  }
  return token;
}

std::vector<AccessToken::Entry> AccessToken::read(const std::vector<TokenRule>& rules) {
  std::vector<Entry> entries;
  entries.reserve(rules.size());
  for (const TokenRule& rule : rules) {
    auto holder = std::make_shared<TokenHolder>();
    holder->name = rule.name;
    holder->role = rule.role;
    // A rule without outputs leaves allowed null, which means every output, not none.
    if (!rule.outputs.empty()) {
      holder->allowed = std::make_shared<const std::vector<OutputRef>>(rule.outputs);
    }
    entries.push_back(Entry{std::move(holder), readToken(rule.file)});
  }
  return entries;
}

bool AccessToken::required() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return !entries_.empty();
}

std::vector<std::string> AccessToken::names() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  for (const Entry& entry : entries_) names.push_back(entry.holder->name);
  return names;
}

std::vector<TokenRule> AccessToken::rules() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return rules_;
}

void AccessToken::reload() {
  std::vector<TokenRule> rules;
  {
    // Only the copy is made under the lock: the files are read without holding up requests, and
    // replace() locks the same mutex, which one thread must not lock twice.
    const std::lock_guard<std::mutex> lock(mutex_);
    rules = rules_;
  }
  replace(std::move(rules));
}

void AccessToken::replace(std::vector<TokenRule> rules) {
  std::vector<Entry> entries = read(rules);  // throws before anything changes
  const std::lock_guard<std::mutex> lock(mutex_);
  rules_ = std::move(rules);
  entries_ = std::move(entries);
}

bool AccessToken::accepts(std::string_view presented) const {
  if (!required()) return true;
  return holderOf(presented) != nullptr;
}

std::shared_ptr<const TokenHolder> AccessToken::holderOf(std::string_view presented) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Every token is compared, whichever matches: the time depends on the lengths alone.
  std::size_t matched = entries_.size();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const bool same = sameSecret(presented, entries_[i].secret);
    // entries_.size() stands for no match yet. The first match is kept: when entries 1 and 2 of
    // three hold the same token, matched stays 1.
    matched = same && matched == entries_.size() ? i : matched;
  }
  return matched < entries_.size() ? entries_[matched].holder : nullptr;
}

}  // namespace mirdane::daemon
