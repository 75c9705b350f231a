#include "daemon_options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

#include "common/duration.h"
#include "common/nearest_word.h"
#include "config_file.h"
#include "loopback.h"

namespace mirdane::daemon {

// Fixed at build time: where MIRDANED_TLS is undefined the preprocessor reads it as 0, and the
// answer is false.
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
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8080"
  // gives "[::1]" and "8080", and the brackets are then stripped.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    throw OptionError("--listen " + text + " is not HOST:PORT (e.g. 127.0.0.1:8080)");
  }
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // With ":9000" the host is empty, and the loopback default in the options stays.
  if (!host.empty()) options.host = host;
  const std::string port = text.substr(colon + 1);
  unsigned long value = 0;
  std::size_t used = 0;
  try {
    value = std::stoul(port, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // Comparing `used` with the length refuses trailing text: "80x" uses 2 of 3 characters. The
  // limit must hold before the cast to unsigned short, which would otherwise wrap 65536 to 0.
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
  if (options.tokens.empty()) {
    throw OptionError("--listen " + options.host +
                      " is not a loopback address: a --token-file is required there (or a "
                      "[[token]] in the --config file)");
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

namespace {

// The command line's options bound to one DaemonOptions: what one set of words gives.
class Arguments {
 public:
  Arguments()
      : app_(
            "mirdaned: serves the relay boards over HTTP/JSON, server-sent events and a web "
            "panel",
            "mirdaned") {
    app_.set_version_flag("--version", std::string(MIRDANE_VERSION_TEXT));
    app_.add_flag("--simulate", options.simulate,
                  "drive the simulated boards (libmirdane-sim); their states persist, shared with "
                  "mirdane --simulate, in the file MIRDANE_SIM_STATE names (by default "
                  "$XDG_RUNTIME_DIR/mirdane-sim-state, else /tmp/mirdane-UID/sim-state)");
    app_.add_flag("--fresh", options.fresh,
                  "with --simulate: switch every simulated board's outputs off at start");
    app_.add_option("--config", options.configFile,
                    "TOML file of options (any below, by its long name) and relay rules: names, "
                    "start and stop states, longest on-times, locks, interlocks, tokens with "
                    "roles; the command line wins over it")
        ->type_name("FILE");
    app_.add_option("--check-config", options.checkConfig,
                    "check FILE as --config would read it and exit: 0 when it is good, 2 with "
                    "the first thing wrong (FILE:LINE: KEY: what)")
        ->type_name("FILE");
    app_.add_option("--listen", listen_, "HOST:PORT to serve on (default 127.0.0.1:8080)")
        ->type_name("HOST:PORT");
    app_.add_option("--token-file", options.tokenFile,
                    "file holding the bearer token clients must send (required off loopback)")
        ->type_name("FILE");
    app_.add_option("--tls-cert", options.tlsCertificate, "PEM certificate chain to serve TLS with")
        ->type_name("FILE");
    app_.add_option("--tls-key", options.tlsKey, "PEM private key of --tls-cert")
        ->type_name("FILE");
    app_.add_flag("--insecure-http", options.insecureHttp,
                  "allow plain HTTP off loopback (behind a TLS reverse proxy)");
    app_.add_option("--poll", poll_, "how often each open board's outputs are read (default 1s)")
        ->type_name("DURATION");
    app_.add_option("--rescan", rescan_, "how often absent boards are looked for (default 5s)")
        ->type_name("DURATION");
    app_.add_option("--client-timeout", clientTimeout_,
                    "how long a client may take to send a request or read a reply (default 10s)")
        ->type_name("DURATION");
    app_.add_option("--heartbeat", heartbeat_, "event stream heartbeat interval (default 15s)")
        ->type_name("DURATION");
    app_.add_option("--board-timeout", boardTimeout_,
                    "how long a request may wait for its board before it is answered 503 "
                    "board_busy (default 5s)")
        ->type_name("DURATION");
    app_.add_option("--max-connections", options.maxConnections,
                    "connections served at once; more are refused (default 64)")
        ->check(CLI::Range(1, 10000).description(""))
        ->type_name("N, 1 to 10000");
    app_.add_option("--state-dir", options.stateDir,
                    "where the outputs' last states, their deadlines and the audit trail are "
                    "kept (default $STATE_DIRECTORY, else /var/lib/mirdaned)")
        ->type_name("DIR");
    app_.add_option("--audit-max-bytes", options.auditMaxBytes,
                    "size at which STATE_DIR/audit.jsonl is rotated, one older file kept "
                    "(default 10 MiB)")
        ->check(CLI::Range(std::uint64_t{4096}, std::uint64_t{1} << 30).description(""))
        ->type_name("BYTES, 4096 to 1073741824");
    addMqttOptions(app_, options.mqtt);
  }
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;

  // Parses `words` (those after the program's name) and converts their values, checking nothing
  // across options. False when --help or --version was asked for, `helpText` then holding its
  // answer.
  bool parse(const std::vector<std::string>& words, std::string& helpText) {
    std::vector<const char*> argv = {"mirdaned"};
    for (const std::string& word : words) argv.push_back(word.c_str());
    try {
      app_.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp&) {
      helpText = app_.help();
      return false;
    } catch (const CLI::CallForVersion&) {
      helpText = std::string("mirdaned ") + MIRDANE_VERSION_TEXT + "\n";
      options.versionAsked = true;
      // Which library to tell of, wherever --simulate stands.
      for (const std::string& word : words) options.simulate |= word == "--simulate";
      return false;
    } catch (const CLI::ExtrasError&) {
      throw OptionError(unexpectedWords(app_));
    } catch (const CLI::ParseError& error) {
      throw OptionError(error.what());
    }
    if (!listen_.empty()) parseListen(listen_, options);
    if (!poll_.empty()) options.poll = parseDuration("--poll", poll_);
    if (!rescan_.empty()) options.rescan = parseDuration("--rescan", rescan_);
    if (!clientTimeout_.empty()) {
      options.clientTimeout = parseDuration("--client-timeout", clientTimeout_);
    }
    if (!heartbeat_.empty()) options.heartbeat = parseDuration("--heartbeat", heartbeat_);
    if (!boardTimeout_.empty()) {
      options.boardTimeout = parseDuration("--board-timeout", boardTimeout_);
    }
    return true;
  }

  // True when the words parsed gave `option` ("--poll").
  bool given(const std::string& option) const { return app_.count(option) > 0; }

  // Each long name and how the configuration file may set it.
  std::map<std::string, OptionKind> kinds() const {
    std::map<std::string, OptionKind> kinds;
    for (const CLI::Option* option : app_.get_options()) {
      for (const std::string& name : option->get_lnames()) {
        const bool fileless =
            name == "help" || name == "version" || name == "config" || name == "check-config";
        kinds[name] = fileless                          ? OptionKind::commandLineOnly
                      : option->get_expected_max() == 0 ? OptionKind::flag
                                                        : OptionKind::value;
      }
    }
    return kinds;
  }

  DaemonOptions options;

 private:
  CLI::App app_;
  std::string listen_;
  std::string poll_;
  std::string rescan_;
  std::string clientTimeout_;
  std::string heartbeat_;
  std::string boardTimeout_;
};

// A refusal of `option` as the file's key already names it: "--poll 0s is out of range" becomes
// "0s is out of range".
std::string withoutOption(const std::string& message, const std::string& option) {
  for (const std::string& lead : {option + ": ", option + " "}) {
    if (message.rfind(lead, 0) == 0) return message.substr(lead.size());
  }
  return message;
}

std::string defaultStateDirectory(bool simulate) {
  if (const char* given = std::getenv("STATE_DIRECTORY"); given != nullptr && *given != 0) {
    const std::string all(given);
    return all.substr(0, all.find(':'));  // systemd lists one per StateDirectory= entry
  }
  if (simulate) return "";
#if defined(_WIN32)
  if (const char* data = std::getenv("ProgramData"); data != nullptr && *data != 0) {
    return std::string(data) + "\\mirdaned";
  }
  return "";
#else
  return "/var/lib/mirdaned";
#endif
}

}  // namespace

std::string simulatedStateDirectory() {
  const char* file = std::getenv("MIRDANE_SIM_STATE");
  if (file == nullptr || *file == 0) return "";
  return std::string(file) + "-mirdaned";
}

DaemonOptions parseDaemonOptions(int argc, const char* const* argv, std::string& helpText) {
  const std::vector<std::string> commandLine(argv + 1, argv + argc);
  Arguments first;
  if (!first.parse(commandLine, helpText)) return first.options;
  if (!first.options.configFile.empty() && !first.options.checkConfig.empty()) {
    throw OptionError("--check-config FILE checks FILE alone: give it without --config");
  }
  const std::string path =
      first.options.checkConfig.empty() ? first.options.configFile : first.options.checkConfig;
  DaemonOptions options;
  if (path.empty()) {
    options = first.options;
  } else {
    if (!configFileAvailable()) {
      throw OptionError(
          "this mirdaned was built without toml++ (the Debian package libtomlplusplus-dev): "
          "--config and --check-config are not available");
    }
    ConfigFile config;
    try {
      config = readConfigFile(path, first.kinds());
    } catch (const ConfigError& error) {
      throw OptionError(error.what());
    }
    // The file's options go first, the command line's after them; one the command line gives is
    // left out, so the command line wins. Each is parsed alone first, so that a bad value names
    // its line.
    std::vector<std::string> words;
    for (const FileOption& option : config.options) {
      const std::string& name = option.option;
      if (first.given(name)) continue;
      try {
        std::string ignored;
        Arguments alone;
        alone.parse(option.words, ignored);
      } catch (const OptionError& error) {
        throw OptionError(configLocation(path, option.line, option.key) + ": " +
                          withoutOption(error.what(), name));
      }
      words.insert(words.end(), option.words.begin(), option.words.end());
    }
    words.insert(words.end(), commandLine.begin(), commandLine.end());
    Arguments merged;
    merged.parse(words, helpText);
    options = merged.options;
    // A switch waits out the dead time within its request's deadline: one as long never
    // switches anything on.
    for (const DeadTimeAt& at : config.deadTimes) {
      if (at.deadTime < options.boardTimeout) continue;
      throw OptionError(at.location + ": a dead time of " + common::durationText(at.deadTime) +
                        " does not end within --board-timeout (" +
                        common::durationText(options.boardTimeout) +
                        "), so no output of the interlock would ever be switched on: shorten "
                        "it or raise --board-timeout");
    }
    options.rules = std::make_shared<const RelayRules>(std::move(config.rules));
    options.tokens = std::move(config.tokens);
    options.configWarnings = std::move(config.warnings);
  }
  if (options.stateDir.empty()) options.stateDir = defaultStateDirectory(options.simulate);
  if (!options.tokenFile.empty()) {
    for (const TokenRule& token : options.tokens) {
      if (token.name == "default") {
        throw OptionError("--token-file's token is named default, and " + path +
                          " names a token default too: rename that one");
      }
    }
    options.tokens.insert(options.tokens.begin(),
                          TokenRule{"default", options.tokenFile, Role::operate, {}});
  }
  if (options.fresh && !options.simulate) {
    throw OptionError("--fresh switches the simulated boards off: use it with --simulate");
  }
  checkSecurityRules(options);
  finishMqttOptions(options.mqtt);
  return options;
}

}  // namespace mirdane::daemon
