// mirdaned's command line, and the rules it must meet before the daemon listens: off loopback a
// token file is required, and TLS too unless --insecure-http.
#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "mqtt_options.h"

namespace mirdane::daemon {

class OptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DaemonOptions {
  bool simulate = false;
  std::string host = "127.0.0.1";  // an IPv4 or IPv6 address, or "localhost"
  unsigned short port = 8080;      // 0: the system picks one, which the log names
  std::string tokenFile;
  std::string tlsCertificate;
  std::string tlsKey;
  bool insecureHttp = false;
  std::chrono::milliseconds poll{1000};
  std::chrono::milliseconds rescan{5000};
  std::chrono::milliseconds clientTimeout{10000};
  std::chrono::milliseconds heartbeat{15000};
  std::chrono::milliseconds boardTimeout{5000};  // then 503 board_busy
  std::size_t maxConnections = 64;
  MqttOptions mqtt;
  bool fresh = false;         // with simulate: every simulated board's outputs off at start
  bool versionAsked = false;  // --version: the caller adds the loaded library's version

  bool tls() const { return !tlsCertificate.empty(); }
};

// True when mirdaned can serve TLS (built with OpenSSL).
bool tlsAvailable();

// Parses the arguments and checks the rules. Throws OptionError with the message for a person.
// `helpText` is set (and nothing else checked) when --help or --version was asked for; for
// --version it is the program's version line, and versionAsked is set.
DaemonOptions parseDaemonOptions(int argc, const char* const* argv, std::string& helpText);

// "500ms", "2s", "1.5s", "10m", "1min", "1h" or a bare number of seconds (common/duration.h),
// 1ms to 24h; throws OptionError naming `option`.
std::chrono::milliseconds parseDuration(const std::string& option, const std::string& text);

// loopbackHost(host) (loopback.h); throws OptionError for a host that is not an address.
bool isLoopbackHost(const std::string& host);

}  // namespace mirdane::daemon
