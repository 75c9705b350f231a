// mirdaned: one process that owns the relay boards and serves them over HTTP/JSON, server-sent
// events and a web panel, and bridges them to an MQTT broker with --mqtt. SIGTERM and SIGINT finish
// the requests in flight, switch pulsing outputs off, close every board and exit 0; SIGHUP reads
// every token file and the configuration file again (a bad file keeps the rules and the tokens in
// force); SIGPIPE is ignored (a closed peer is an error of the write, not the end of the daemon). A
// second mirdaned on the same boards refuses to start.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "access_token.h"
#include "api.h"
#include "board_advice.h"
#include "board_service.h"
#include "common/library_loader.h"
#include "common/library_version.h"
#include "common/simulated_states.h"
#include "config_file.h"
#include "daemon_options.h"
#include "http_server.h"
#include "instance_lock.h"
#include "log_line.h"
#if defined(_WIN32)
#include "windows_service.h"
#endif
#include "service_notify.h"
#if !defined(_WIN32)
#include "signal_thread.h"
#endif
#if MIRDANED_MQTT
#include "discovery_config.h"
#include "mqtt_bridge.h"
#endif

namespace asio = boost::asio;
using namespace mirdane::daemon;

namespace {

// True when `directory` exists (made if need be) and takes a file: a daemon run by hand, without
// the rights the unit gives, cannot keep its state in /var/lib/mirdaned.
bool usableDirectory(const std::string& directory, std::string& problem) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) {
    problem = "cannot make it: " + error.message();
    return false;
  }
  const std::filesystem::path probe = std::filesystem::path(directory) / ".mirdaned-write-check";
  {
    std::ofstream file(probe);
    if (!(file << "mirdaned\n") || !file.flush()) {
      problem = "cannot write in it";
      return false;
    }
  }
  std::filesystem::remove(probe, error);
  return true;
}

#if defined(SIGHUP)
// The rules and tokens of the configuration file once more, for SIGHUP, read with the same
// command line (what is checked across the file and it, e.g. a token off loopback, stays checked):
// the new options, or none (and why, in the log) when the file no longer reads. The other options
// in the file take effect at the next start.
std::optional<DaemonOptions> rereadOptions(const std::vector<std::string>& commandLine) {
  std::vector<const char*> words;
  for (const std::string& word : commandLine) words.push_back(word.c_str());
  try {
    std::string help;
    return parseDaemonOptions(static_cast<int>(words.size()), words.data(), help);
  } catch (const std::exception& error) {
    logLine(Severity::error, std::string(error.what()) + "; the rules in force are kept");
    return std::nullopt;
  }
}
#endif

int serve(const DaemonOptions& options,
          [[maybe_unused]] const std::vector<std::string>& commandLine) {
#if !defined(_WIN32)
  // Before any other thread is made, so that every one leaves these signals to it.
  SignalThread signals{SIGINT, SIGTERM, SIGHUP};
#endif
  // The simulated boards' states are shared with `mirdane --simulate` through its state file.
  if (options.simulate) {
    const std::string warning = mirdane::common::shareSimulatedStates();
    if (!warning.empty()) logLine(Severity::warning, warning);
    // The library stays quiet about a state file it cannot use: its boards just do not answer.
    const std::string stateWarning = mirdane::common::simulatedStateFileWarning();
    if (!stateWarning.empty()) logLine(Severity::warning, stateWarning);
    const std::string resetWarning =
        options.fresh && stateWarning.empty() ? mirdane::common::resetSimulatedStates() : "";
    if (!resetWarning.empty()) logLine(Severity::warning, resetWarning);
  }
  std::optional<InstanceLock> lock;
  if (const auto lockFile = instanceLockPath(options.simulate)) lock.emplace(*lockFile);
  const mirdane::common::LoadedLibrary library(options.simulate);
  // The file's tokens, and --token-file's as one operate token named "default".
  const auto token =
      std::make_unique<AccessToken>(AccessToken::rulesWith(options.tokens, options.tokenFile));
  for (const std::string& warning : options.configWarnings) logLine(Severity::warning, warning);
  // What must outlive a restart: the outputs' last states and deadlines, and the audit trail.
  const auto log = [](Severity severity, const std::string& line) { logLine(severity, line); };
  const std::string stateDir =
      options.stateDir.empty() && options.simulate ? simulatedStateDirectory() : options.stateDir;
  std::string stateProblem = "none is set";
  std::unique_ptr<StateStore> store;
  std::unique_ptr<AuditLog> audit;
  if (!stateDir.empty() && usableDirectory(stateDir, stateProblem)) {
    store = std::make_unique<StateStore>(stateDir, log);
    audit = std::make_unique<AuditLog>(stateDir, options.auditMaxBytes, log);
  } else {
    if (!stateDir.empty() || !options.simulate) {
      logLine(Severity::warning,
              "state directory " + (stateDir.empty() ? std::string() : stateDir + " ") +
                  "not usable (" + stateProblem +
                  "): start = \"restore\", deadlines kept across restarts and the audit file "
                  "are lost; give --state-dir a directory this user may write");
    }
    store = std::make_unique<StateStore>();
    audit = std::make_unique<AuditLog>(log);
  }
  asio::io_context io(1);
  BoardService service(library.functions(),
                       ServiceOptions{options.poll, options.rescan, options.boardTimeout}, log,
                       ServiceRules{options.rules, store.get(), audit.get()});
  Api api(service, *token);
  api.setAuditLog(audit.get());
  HttpServer server(io, options, api, service);
  api.openConnections = [&server] { return server.connections(); };
  ServiceNotifier notifier(io, service);
  // Looked up at most once a rescan: the health answer is public, and the lookup reads sysfs.
  std::mutex adviceLock;
  std::string advice;
  std::chrono::steady_clock::time_point adviceTime;
  api.noBoardAdvice = [&] {
    const std::lock_guard<std::mutex> hold(adviceLock);
    const auto now = std::chrono::steady_clock::now();
    if (advice.empty() || now - adviceTime >= options.rescan) {
      advice = noBoardAdvice(options.simulate, options.rescan);
      adviceTime = now;
    }
    return advice;
  };

  // Made here, so that a broker setting it cannot use (e.g. --mqtt-ca) stops the daemon before
  // it listens; started once the boards are opened; stopped after their last changes.
#if MIRDANED_MQTT
  const std::unique_ptr<MqttBridge> bridge =
      options.mqtt.enabled() ? std::make_unique<MqttBridge>(service, options.mqtt) : nullptr;
  const auto stopBridge = [&bridge] {
    if (bridge) bridge->stop();
  };
#else
  const auto stopBridge = [] {};
#endif

  // The signals are taken from here on, before anyone is told the daemon is listening; each is
  // handled on this thread.
  std::thread stopper;
  bool stopping = false;  // this thread's
  const auto stop = [&](int signal) {
    if (stopping) return;  // a second signal while stopping changes nothing
    stopping = true;
    logLine(Severity::info, "signal " + std::to_string(signal) +
                                ": finishing the requests in flight, then closing the boards");
    notifier.stopping("finishing the requests in flight, then closing the boards");
    server.beginShutdown();
    // The boards stop on a thread of their own: their last answers still need this one.
    stopper = std::thread([&] {
      service.stop();
      stopBridge();
      asio::post(io, [&] { server.endShutdown(); });
    });
  };
#if defined(_WIN32)
  asio::signal_set stopSignals(io, SIGINT, SIGTERM);
  stopSignals.async_wait([&](const boost::system::error_code& error, int signal) {
    if (!error) stop(signal);
  });
#else
  const auto reload = [&] {
    if (stopping) return;
    std::optional<DaemonOptions> again;
    if (!options.configFile.empty()) {
      again = rereadOptions(commandLine);
      if (again) {
        service.setRules(again->rules);
        logLine(Severity::info, "read " + options.configFile + " again");
      }
    }
    try {
      // The file's tokens as it holds them now; without a file (or with one that no longer
      // reads), the same tokens' files read again.
      std::vector<TokenRule> tokens =
          again ? AccessToken::rulesWith(again->tokens, again->tokenFile) : token->rules();
      const std::size_t files = tokens.size();
      if (files == 0 && !token->required()) {
        logLine(Severity::info, "SIGHUP: no token file to read");
      } else {
        token->replace(std::move(tokens));
        logLine(Severity::info, files == 0 ? std::string("no token is required any more")
                                : files == 1
                                    ? std::string("read the token file again")
                                    : "read the " + std::to_string(files) + " token files again");
      }
    } catch (const std::exception& failure) {
      // One bad file keeps every token as it was.
      logLine(Severity::error, std::string(failure.what()) + "; the token in use is kept");
    }
  };
  signals.start(io, [&](int signal) {
    if (signal == SIGHUP) {
      reload();
    } else {
      stop(signal);
    }
  });
#endif
  service.awaitFirstOpens();
  const auto endpoint = server.start();
  std::ostringstream where;
  where << (options.tls() ? "https://" : "http://") << endpoint;
  logLine(Severity::info, "listening on " + where.str() +
                              (options.simulate ? " (simulated boards)" : "") +
                              (token->required() ? ", token required" : ""));
#if defined(_WIN32)
  reportServiceRunning();
#endif
  notifier.ready("listening on " + where.str());
  if (service.presentCount() == 0) logLine(Severity::warning, api.noBoardAdvice());
#if MIRDANED_MQTT
  if (bridge) {
    bridge->setPanelUrl(
        panelUrlFor(options.tls(), endpoint.address().to_string(), endpoint.port()));
    bridge->start();
  }
#endif
  // A handler that throws ends only what it was doing (its connection is dropped with it); the
  // loop goes on serving everyone else.
  for (;;) {
    try {
      io.run();
      break;
    } catch (const std::exception& failure) {
      logLine(Severity::error,
              std::string("a connection failed and was dropped: ") + failure.what());
    }
  }
#if !defined(_WIN32)
  signals.stop();  // before the io context it posts to goes
#endif
  if (stopper.joinable()) stopper.join();
  service.stop();
  stopBridge();
  logLine(Severity::info, "stopped; every board closed");
  return 0;
}

int runDaemon(int argc, char** argv) {
#if defined(SIGPIPE)
  std::signal(SIGPIPE, SIG_IGN);
#endif
  DaemonOptions options;
  try {
    std::string help;
    options = parseDaemonOptions(argc, argv, help);
    if (!help.empty()) {
      std::cout << help;
      if (options.versionAsked) {
        std::cout << mirdane::common::libraryVersionLine(
            mirdane::common::libraryVersion(options.simulate));
      }
      return 0;
    }
    if (!options.checkConfig.empty()) {
      for (const std::string& warning : options.configWarnings) {
        logLine(Severity::warning, warning);
      }
      std::cout << options.checkConfig << ": ok\n";
      return 0;
    }
  } catch (const OptionError& error) {
    std::cerr << "mirdaned: " << error.what() << "\n";
    return 2;
  }
  try {
    return serve(options, std::vector<std::string>(argv, argv + argc));
  } catch (const std::exception& error) {
    logLine(Severity::error, error.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  if (windowsServiceRequested(argc, argv)) return runAsWindowsService(argc, argv, runDaemon);
#endif
  return runDaemon(argc, argv);
}
