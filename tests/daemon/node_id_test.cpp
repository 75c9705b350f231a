// The default node id: any host name becomes a name usable in topics and Home Assistant ids.
#include <gtest/gtest.h>

#include "mqtt_options.h"

namespace mirdane::daemon {
namespace {

TEST(NodeId, HostNamesAreReducedToLowerCaseLettersDigitsUnderscoreAndHyphen) {
  const struct {
    const char* hostName;
    const char* nodeId;
  } cases[] = {
      {"bench1", "bench1"},
      {"Bench-1", "bench-1"},
      {"bench1.lab.example", "bench1_lab_example"},
      {"Lab PC (2)", "lab_pc_2"},
      {".leading.dots.", "leading_dots"},
      {"k\u00fcche", "k_che"},
      {"under_score", "under_score"},
      {"", "mirdane"},
      {"...", "mirdane"},
  };
  for (const auto& c : cases) EXPECT_EQ(nodeIdFromHostName(c.hostName), c.nodeId) << c.hostName;
  EXPECT_EQ(nodeIdFromHostName(std::string(100, 'a')), std::string(64, 'a'));
}

}  // namespace
}  // namespace mirdane::daemon
