#include "daemon_options.h"

#include <CLI/CLI.hpp>

#include "common/duration.h"
#include "loopback.h"

namespace mirdane::daemon {

bool tlsAvailable() {
#if MIRDANED_TLS
  return true;
#else
  return false;
#endif
}

std::chrono::milliseconds parseDuration(const std::string& option, const std::string& text) {
  try {
    return common::parseDuration(
        option, text,
        {std::chrono::milliseconds(1), std::chrono::hours(24), common::BareNumber::seconds});
  } catch (const common::InvalidValue& error) {
    throw OptionError(error.what());
  }
}

bool isLoopbackHost(const std::string& host) {
  const std::optional<bool> loopback = loopbackHost(host);
  if (!loopback) throw OptionError("--listen: '" + host + "' is not an IPv4 or IPv6 address");
  return *loopback;
}

namespace {

// "HOST:PORT", "[IPv6]:PORT" or ":PORT" (loopback).
void parseListen(const std::string& text, DaemonOptions& options) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    throw OptionError("--listen " + text + " is not HOST:PORT (e.g. 127.0.0.1:8080)");
  }
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (!host.empty()) options.host = host;
  const std::string port = text.substr(colon + 1);
  unsigned long value = 0;
  std::size_t used = 0;
  try {
    value = std::stoul(port, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != port.size() || value > 65535) {
    throw OptionError("--listen: port '" + port + "' is out of range (0 to 65535)");
  }
  options.port = static_cast<unsigned short>(value);
  isLoopbackHost(options.host);  // rejects what is not an address
}

void checkSecurityRules(const DaemonOptions& options) {
  if (options.tlsCertificate.empty() != options.tlsKey.empty()) {
    throw OptionError("--tls-cert and --tls-key go together");
  }
  if (options.tls() && !tlsAvailable()) {
    throw OptionError(
        "this mirdaned was built without TLS: serve loopback only, or put a TLS "
        "reverse proxy in front and use --token-file with --insecure-http");
  }
  if (isLoopbackHost(options.host)) return;
  if (options.tokenFile.empty()) {
    throw OptionError("--listen " + options.host +
                      " is not a loopback address: a --token-file is required there");
  }
  if (!options.tls() && !options.insecureHttp) {
    throw OptionError("--listen " + options.host +
                      " is not a loopback address: TLS (--tls-cert and --tls-key) is required "
                      "there, or --insecure-http behind a TLS reverse proxy");
  }
}

}  // namespace

DaemonOptions parseDaemonOptions(int argc, const char* const* argv, std::string& helpText) {
  DaemonOptions options;
  CLI::App app(
      "mirdaned: serves the relay boards over HTTP/JSON, server-sent events and a web "
      "panel",
      "mirdaned");
  app.set_version_flag("--version", std::string(MIRDANE_VERSION_TEXT));
  std::string listen;
  std::string poll;
  std::string rescan;
  std::string clientTimeout;
  std::string heartbeat;
  std::string boardTimeout;
  app.add_flag("--simulate", options.simulate, "drive the simulated boards (libmirdane-sim)");
  app.add_option("--listen", listen, "HOST:PORT to serve on (default 127.0.0.1:8080)")
      ->type_name("HOST:PORT");
  app.add_option("--token-file", options.tokenFile,
                 "file holding the bearer token clients must send (required off loopback)")
      ->type_name("FILE");
  app.add_option("--tls-cert", options.tlsCertificate, "PEM certificate chain to serve TLS with")
      ->type_name("FILE");
  app.add_option("--tls-key", options.tlsKey, "PEM private key of --tls-cert")->type_name("FILE");
  app.add_flag("--insecure-http", options.insecureHttp,
               "allow plain HTTP off loopback (behind a TLS reverse proxy)");
  app.add_option("--poll", poll, "how often each open board's outputs are read (default 1s)")
      ->type_name("DURATION");
  app.add_option("--rescan", rescan, "how often absent boards are looked for (default 5s)")
      ->type_name("DURATION");
  app.add_option("--client-timeout", clientTimeout,
                 "how long a client may take to send a request or read a reply (default 10s)")
      ->type_name("DURATION");
  app.add_option("--heartbeat", heartbeat, "event stream heartbeat interval (default 15s)")
      ->type_name("DURATION");
  app.add_option("--board-timeout", boardTimeout,
                 "how long a request may wait for its board before it is answered 503 "
                 "board_busy (default 5s)")
      ->type_name("DURATION");
  app.add_option("--max-connections", options.maxConnections,
                 "connections served at once; more are refused (default 64)")
      ->check(CLI::Range(1, 10000))
      ->type_name("N");
  addMqttOptions(app, options.mqtt);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    helpText = app.help();
    return options;
  } catch (const CLI::CallForVersion&) {
    helpText = std::string(MIRDANE_VERSION_TEXT) + "\n";
    return options;
  } catch (const CLI::ExtrasError&) {
    // Only the options' names are named: a value typed by mistake may be a secret, and this
    // message reaches the journal under systemd.
    std::string named;
    std::size_t others = 0;
    for (const std::string& extra : app.remaining()) {
      if (extra.size() > 1 && extra[0] == '-' && named.empty()) {
        named = extra.substr(0, extra.find('='));
      } else {
        ++others;
      }
    }
    std::string message = named.empty() ? "unexpected arguments" : "unknown option " + named;
    if (others > 0 && !named.empty()) {
      message += " (and " + std::to_string(others) + " more argument" + (others == 1 ? "" : "s") +
                 " not shown)";
    }
    throw OptionError(message + "; see mirdaned --help");
  } catch (const CLI::ParseError& error) {
    throw OptionError(error.what());
  }
  if (!listen.empty()) parseListen(listen, options);
  if (!poll.empty()) options.poll = parseDuration("--poll", poll);
  if (!rescan.empty()) options.rescan = parseDuration("--rescan", rescan);
  if (!clientTimeout.empty()) {
    options.clientTimeout = parseDuration("--client-timeout", clientTimeout);
  }
  if (!heartbeat.empty()) options.heartbeat = parseDuration("--heartbeat", heartbeat);
  if (!boardTimeout.empty()) {
    options.boardTimeout = parseDuration("--board-timeout", boardTimeout);
  }
  checkSecurityRules(options);
  finishMqttOptions(options.mqtt);
  return options;
}

}  // namespace mirdane::daemon
