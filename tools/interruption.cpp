/*
 * Waits by sleeping for the whole duration, then returns true.
 */
#include "interruption.h"

#include <thread>

namespace mirdane::cli {

bool NoInterruption::wait(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
  return true;
}

}  // namespace mirdane::cli
