// What mirdaned tells, in its log at start and on its panel (the health answer's "advice"), when
// it finds no board: on Linux the board nodes its user may not open, with the udev rule and the
// group that open them (the advice `mirdane list` gives); elsewhere, and when no node is refused,
// that no board was found and how often it looks again.
#pragma once

#include <chrono>
#include <string>

namespace mirdane::daemon {

std::string noBoardAdvice(bool simulated, std::chrono::milliseconds rescan);

}  // namespace mirdane::daemon
