// mirdane: list relay boards, switch their outputs and read them back.
#include <iostream>

#include "board_session.h"
#include "command_line.h"
#include "simulation.h"

int main(int argc, char** argv) {
  using namespace mirdane::cli;
  const ParsedCommandLine parsed = parseCommandLine(argc, argv, std::cout, std::cerr);
  if (!parsed.commandLine) return parsed.exitCode;
  if (!startPlatform(*parsed.commandLine, std::cout, std::cerr)) return kExitUsage;
  const int status = runActions(parsed.commandLine->actions, std::cout, std::cerr, lastAnswerPath);
  stopPlatform();
  return status;
}
