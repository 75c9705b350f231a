#include "daemon_options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <vector>

#include "common/duration.h"
#include "common/nearest_word.h"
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

// The long names (with their dashes) of the options `app` knows.
std::vector<std::string> optionNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  }
  return names;
}

// What the words CLI11 left over were, for a person. This message reaches the journal under
// systemd, and a word typed by mistake may be a secret (a token pasted after its option's value,
// say), so a word is named only when it cannot be one: an option's name (the part before any
// '=', which may hold a value), or the name of one of our options without its dashes. Any other
// word is only counted.
std::string unexpectedWords(const CLI::App& app) {
  const std::vector<std::string> known = optionNames(app);
  std::string named;
  std::string nearest;
  std::size_t others = 0;
  for (const std::string& extra : app.remaining()) {
    std::string shown;
    if (extra.size() > 1 && extra[0] == '-') {
      shown = extra.substr(0, extra.find('='));
    } else if (std::find(known.begin(), known.end(), "--" + extra) != known.end()) {
      shown = extra;
    }
    if (shown.empty() || !named.empty()) {
      ++others;
      continue;
    }
    named = shown;
    nearest = common::nearestWord(shown[0] == '-' ? shown : "--" + shown, known);
  }
  const std::string seeHelp = "see mirdaned --help";
  if (named.empty()) {
    return (others == 1 ? std::string("an unexpected argument (not shown)")
                        : std::to_string(others) + " unexpected arguments (not shown)") +
           ": mirdaned takes options only; " + seeHelp;
  }
  std::string message = (named[0] == '-' ? "unknown option " : "unexpected argument ") + named;
  if (others > 0) {
    message += " (and " + std::to_string(others) + " more argument" + (others == 1 ? "" : "s") +
               " not shown)";
  }
  if (!nearest.empty()) return message + "; did you mean " + nearest + "? See mirdaned --help";
  return message + "; " + seeHelp;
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
  app.add_flag("--simulate", options.simulate,
               "drive the simulated boards (libmirdane-sim); their states persist, shared with "
               "mirdane --simulate, in the file MIRDANE_SIM_STATE names (by default "
               "$XDG_RUNTIME_DIR/mirdane-sim-state, else /tmp/mirdane-UID/sim-state)");
  app.add_flag("--fresh", options.fresh,
               "with --simulate: switch every simulated board's outputs off at start");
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
      ->check(CLI::Range(1, 10000).description(""))
      ->type_name("N, 1 to 10000");
  addMqttOptions(app, options.mqtt);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    helpText = app.help();
    return options;
  } catch (const CLI::CallForVersion&) {
    helpText = std::string("mirdaned ") + MIRDANE_VERSION_TEXT + "\n";
    options.versionAsked = true;
    // Which library to tell of, wherever --simulate stands.
    for (int i = 1; i < argc; ++i) options.simulate |= std::string(argv[i]) == "--simulate";
    return options;
  } catch (const CLI::ExtrasError&) {
    throw OptionError(unexpectedWords(app));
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
  if (options.fresh && !options.simulate) {
    throw OptionError("--fresh switches the simulated boards off: use it with --simulate");
  }
  checkSecurityRules(options);
  finishMqttOptions(options.mqtt);
  return options;
}

}  // namespace mirdane::daemon
