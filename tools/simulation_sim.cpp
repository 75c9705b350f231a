// The simulated build: the library's load-time set-up runs here, --simulate puts all ten boards
// on the simulated bus, and --trace prints each report as the simulator passes it on.
#include <string>

#include "board/slot_table.h"
#include "platform/sim/sim_world.h"
#include "report_text.h"
#include "simulation.h"

namespace mirdane::cli {
namespace {

std::string gLastPath;

// Simulated paths are ASCII in practice; anything else is written as UTF-8.
std::string utf8(const std::u16string& text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xd800 && c < 0xdc00 && i + 1 < text.size()) {
      c = 0x10000 + ((c - 0xd800) << 10) + (text[++i] - 0xdc00);
    }
    if (c < 0x80) {
      bytes += static_cast<char>(c);
    } else if (c < 0x800) {
      bytes += static_cast<char>(0xc0 | (c >> 6));
      bytes += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      bytes += static_cast<char>(0xe0 | (c >> 12));
      bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      bytes += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      bytes += static_cast<char>(0xf0 | (c >> 18));
      bytes += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      bytes += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return bytes;
}

}  // namespace

bool startPlatform(const CommandLine& commandLine, std::ostream& out, std::ostream& err) {
  // What loading the library does on Windows.
  mirdane::attachProcess();
  if (commandLine.simulate) {
    sim::installDemoBoards();
  } else {
    err << "mirdane: this build drives simulated boards only; none are present without "
           "--simulate\n";
  }
  const bool trace = commandLine.trace;
  sim::setExchangeObserver([trace, &out](const sim::Exchange& exchange) {
    const std::string path = utf8(exchange.path);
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
