/*
 * Sorts a host text into loopback, not loopback, or not an address at all. loopbackHost strips
 * brackets and port, then addressIsLoopback judges the bare name by parsing it, with no DNS
 * lookup. namesLoopbackHost folds the third answer into false.
 */
#include "loopback.h"

#include <boost/asio/ip/address.hpp>
#include <cctype>

namespace mirdane::daemon {
namespace {

// Checks the form only, one to five digits; the number is not compared with a range.
bool isPort(const std::string& text) {
  if (text.empty() || text.size() > 5) return false;
  for (const char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

// `lower` must already be in lower case. The lengths must match too: "localhost1" leaves i at 9 of
// 10 and fails.
bool sameLetters(const std::string& text, const char* lower) {
  std::size_t i = 0;
  for (; lower[i] != '\0'; ++i) {
    if (i >= text.size() ||
        std::tolower(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(lower[i])) {
      return false;
    }
  }
  return i == text.size();
}

std::optional<bool> addressIsLoopback(const std::string& name) {
  if (sameLetters(name, "localhost")) return true;
  boost::system::error_code error;
  const boost::asio::ip::address address = boost::asio::ip::make_address(name, error);
  if (error) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
        .is_loopback();
  }
  return address.is_loopback();
}

}  // namespace

std::optional<bool> loopbackHost(const std::string& host) {
  if (!host.empty() && host.front() == '[') {
    // "[::1]:8080" has `close` at 4, leaving ":8080" as the rest and "::1" as the address.
    const std::size_t close = host.find(']');
    if (close == std::string::npos) return std::nullopt;
    const std::string rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !isPort(rest.substr(1)))) return std::nullopt;
    return addressIsLoopback(host.substr(1, close - 1));
  }
  const std::size_t colon = host.find(':');
  // One colon: NAME:PORT. More: an IPv6 address without brackets, which takes no port.
  if (colon != std::string::npos && colon == host.rfind(':')) {
    if (!isPort(host.substr(colon + 1))) return std::nullopt;
    return addressIsLoopback(host.substr(0, colon));
  }
  return addressIsLoopback(host);
}

bool namesLoopbackHost(const std::string& host) { return loopbackHost(host).value_or(false); }

}  // namespace mirdane::daemon
