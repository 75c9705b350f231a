// mirdaned's command line and the configuration file it may name (--config, config_file.h), and
// the rules they must meet before the daemon listens: off loopback a token is required, and TLS
// too unless --insecure-http.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mqtt_options.h"
#include "relay_rules.h"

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
  std::string configFile;     // --config: where the options below and the rules came from
  std::string checkConfig;    // --check-config FILE: check it, say so and exit (0 or 2)
  // --state-dir; by default $STATE_DIRECTORY (systemd's StateDirectory=), else /var/lib/mirdaned.
  // Empty with --simulate: beside the simulated boards' state file (simulatedStateDirectory()).
  std::string stateDir;
  std::uint64_t auditMaxBytes = 10ull * 1024 * 1024;  // then audit.jsonl is rotated
  std::shared_ptr<const RelayRules> rules = std::make_shared<const RelayRules>();
  // The file's [[token]]s, and --token-file's as the operate token named "default".
  std::vector<TokenRule> tokens;
  std::vector<std::string> configWarnings;  // for the log (a file others may change)

  bool tls() const { return !tlsCertificate.empty(); }
};

// True when mirdaned can serve TLS (built with OpenSSL).
bool tlsAvailable();

// Parses the arguments and checks the rules. Throws OptionError with the message for a person.
// `helpText` is set (and nothing else checked) when --help or --version was asked for; for
// --version it is the program's version line, and versionAsked is set.
DaemonOptions parseDaemonOptions(int argc, const char* const* argv, std::string& helpText);

// The state directory of a --simulate run given none: the simulated state file's path (which
// MIRDANE_SIM_STATE names once common::shareSimulatedStates() ran) with "-mirdaned" added, so
// simulated boards never share what is kept of the real ones; "" (nothing kept) without one.
std::string simulatedStateDirectory();

// "500ms", "2s", "1.5s", "10m", "1min", "1h" or a bare number of seconds (common/duration.h),
// 1ms to 24h; throws OptionError naming `option`.
std::chrono::milliseconds parseDuration(const std::string& option, const std::string& text);

// loopbackHost(host) (loopback.h); throws OptionError for a host that is not an address.
bool isLoopbackHost(const std::string& host);

}  // namespace mirdane::daemon
