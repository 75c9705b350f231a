// What mirdaned says when it finds no board (the permission advice itself is tested in
// tests/cli/board_node_advice_test.cpp, the nodes under umockdev in tests/linux).
#include "board_advice.h"

#include <gtest/gtest.h>

namespace mirdane::daemon {
namespace {

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(NoBoardAdvice, SaysWhatToCheckAndWhenTheDaemonLooksAgain) {
  const std::string simulated = noBoardAdvice(true, std::chrono::milliseconds(200));
  EXPECT_NE(simulated.find("MIRDANE_SIM_BOARDS"), std::string::npos) << simulated;
  EXPECT_NE(simulated.find("state file"), std::string::npos) << simulated;
  EXPECT_TRUE(endsWith(simulated, "mirdaned looks for boards again every 200ms.")) << simulated;
  // The real library: this machine's nodes decide which advice; either says what to do.
  const std::string real = noBoardAdvice(false, std::chrono::seconds(5));
  EXPECT_TRUE(endsWith(real, "mirdaned looks for boards again every 5s.")) << real;
  EXPECT_TRUE(real.rfind("No relay board found: plug one in.", 0) == 0 ||
              real.find("that mirdaned's user ") != std::string::npos)
      << real;
}

}  // namespace
}  // namespace mirdane::daemon
