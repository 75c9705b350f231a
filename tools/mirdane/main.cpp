// mirdane: list relay boards, switch their outputs and read them back, through the real library
// or, with --simulate, the simulated one, either loaded at run time.
#include <cstdlib>
#include <iostream>

#include "action_results.h"
#include "board_session.h"
#include "command_line.h"
#include "common/library_loader.h"
#include "common/simulated_states.h"
#include "exchange_trace.h"
#include "interruption.h"
#include "platform/sim/sim_settings.h"
#include "simulated_boards_check.h"
#include "standard_output.h"
#include "version_report.h"
#if defined(__linux__)
#include "board_node_path.h"
#include "common/board_node_advice.h"
#endif

int main(int argc, char** argv) {
  using namespace mirdane::cli;
  namespace common = mirdane::common;
  holdClosedStandardStreams();
  // From here on whatever can be caught ends the run tidily, a failed write to stdout too.
  SignalInterruption interruption;
  OutputCheck output(std::cout, std::cerr,
                     [&interruption] { interruption.end(kExitOutputFailed); });
  // The first of a signal and a failed write decides the status, else the run's own.
  const auto exitStatus = [&](int status) {
    std::cout.flush();
    output.passed();
    return interruption.exitStatus() != 0 ? interruption.exitStatus() : status;
  };

  const ParsedCommandLine parsed = parseCommandLine(argc, argv, std::cout, std::cerr);
  if (parsed.versionAsked) {
    showVersion(parsed.simulate, parsed.json, std::cout);
    return exitStatus(0);
  }
  if (!parsed.commandLine) {
    if (parsed.json && parsed.exitCode == kExitUsage) {
      const std::unique_ptr<ActionResults> refused = jsonResults(std::cout, std::cerr);
      refused->usageRefused(parsed.error);
      refused->finished(kExitUsage);
    }
    return exitStatus(parsed.exitCode);
  }
  const CommandLine& line = *parsed.commandLine;

  const std::unique_ptr<ActionResults> results =
      line.json ? jsonResults(std::cout, std::cerr) : textResults(std::cout, std::cerr, &output);
  if (const char* boards = line.simulate ? std::getenv(mirdane::sim::kBoardsVariable) : nullptr) {
    const std::string problem = simulatedBoardsProblem(boards);
    if (!problem.empty()) std::cerr << "mirdane: warning: " << problem << std::endl;
  }
  try {
    if (line.simulate) {
      const std::string warning = common::shareSimulatedStates();
      if (!warning.empty()) std::cerr << "mirdane: " << warning << "\n";
      // The library stays quiet about a state file it cannot use: its boards just do not answer.
      const std::string stateWarning = common::simulatedStateFileWarning();
      if (!stateWarning.empty()) std::cerr << "mirdane: warning: " << stateWarning << std::endl;
      if (line.fresh && stateWarning.empty()) {
        const std::string resetWarning = common::resetSimulatedStates();
        if (!resetWarning.empty()) {
          std::cerr << "mirdane: warning: " << resetWarning << std::endl;
        }
      }
    }
    const common::LoadedLibrary library(line.simulate);
    // With --json the document alone goes to standard output.
    ExchangeTrace trace(library.functions(),
                        line.trace ? (line.json ? &std::cerr : &std::cout) : nullptr);
    SessionHooks hooks;
    hooks.boardPath = [&trace](const BoardAddress&) { return trace.lastAnswerPath(); };
#if defined(__linux__)
    bool advised = false;
    if (!line.simulate) {
      hooks.boardPath = [](const BoardAddress& board) {
        return mirdane::cli::boardNodePath(mirdane::linux_nodes::listBoardNodes(), board);
      };
      hooks.boardAbsent = [&advised] {
        if (advised) return;
        advised = true;
        const std::string advice = common::permissionAdvice(
            common::refusedBoardNodes(mirdane::linux_nodes::listBoardNodes()));
        if (!advice.empty()) std::cerr << "mirdane: " << advice;
      };
    }
#endif
    return exitStatus(runActions(line.actions, library.functions(), *results, interruption, hooks));
  } catch (const common::LibraryLoadError& e) {
    results->failed(std::string("mirdane: ") + e.what());
    results->finished(kExitBoardFailure);
    return exitStatus(kExitBoardFailure);
  }
}
