// The simulated build: the library's load-time set-up runs here, --simulate puts all ten boards
// on the simulated bus, and --trace prints each report as the simulator passes it on.
#include <string>

#include "board/slot_table.h"
#include "platform/sim/sim_world.h"
#include "report_text.h"
#include "simulation.h"
#include "text/utf_conversion.h"

namespace mirdane::cli {
namespace {

std::string gLastPath;

}  // namespace

bool startPlatform(const CommandLine& commandLine, std::ostream& out, std::ostream& err) {
  // What loading the library does on Windows.
  sim::setRecording(false);  // nothing reads the histories here; the observer is fed without them
  mirdane::attachProcess();
  if (commandLine.simulate) {
    sim::installDemoBoards();
  } else {
    err << "mirdane: this build drives simulated boards only; none are present without "
           "--simulate\n";
  }
  const bool trace = commandLine.trace;
  sim::setExchangeObserver([trace, &out](const sim::Exchange& exchange) {
    const std::string path = text::toUtf8(exchange.path);
    if (!exchange.reply.empty()) gLastPath = path;
    if (!trace) return;
    // One call per exchange, once its read has finished (or failed).
    out << requestName(exchange.request) << "  " << path << "\n  -> " << hexBytes(exchange.request)
        << "\n  <- "
        << (exchange.reply.empty() ? std::string("(no reply)") : hexBytes(exchange.reply)) << '\n';
  });
  return true;
}

void stopPlatform() {
  sim::setExchangeObserver(nullptr);
  mirdane::detachProcess();
}

std::string lastAnswerPath() { return gLastPath; }

}  // namespace mirdane::cli
