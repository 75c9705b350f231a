/*
 * Picks the advice by trying causes in order and returning at the first that fits: simulated
 * boards, then on Linux refused nodes, then no board at all; each answer ends with the rescan
 * interval.
 */
#include "board_advice.h"

#include "common/duration.h"
#if defined(__linux__)
#include <pwd.h>
#include <unistd.h>

#include "common/board_node_advice.h"
#endif

namespace mirdane::daemon {

namespace {

std::string lookingAgain(std::chrono::milliseconds rescan) {
  return "mirdaned looks for boards again every " + common::durationText(rescan) + ".";
}

#if defined(__linux__)
// "mirdaned's user mirdane", or its number when it has no name.
std::string daemonUser() {
  const uid_t uid = geteuid();
  // Null when the uid has no passwd entry; the entry is static storage a later call may overwrite,
  // so the name is copied at once.
  const passwd* entry = getpwuid(uid);
  return "mirdaned's user " + (entry != nullptr && entry->pw_name != nullptr
                                   ? std::string(entry->pw_name)
                                   : "(uid " + std::to_string(uid) + ")");
}
#endif

}  // namespace

std::string noBoardAdvice(bool simulated, std::chrono::milliseconds rescan) {
  if (simulated) {
    return "No simulated board answers: MIRDANE_SIM_BOARDS names none, or the state file cannot "
           "be used (the log says which at start). " +
           lookingAgain(rescan);
  }
#if defined(__linux__)
  const std::string refused = common::permissionAdvice(
      common::refusedBoardNodes(linux_nodes::listBoardNodes()), daemonUser());
  // Empty when there is no refusal to report, so the general answer below applies.
  if (!refused.empty()) return refused + lookingAgain(rescan);
#endif
  return "No relay board found: plug one in. " + lookingAgain(rescan);
}

}  // namespace mirdane::daemon
