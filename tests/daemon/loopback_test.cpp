// What counts as loopback, asked alike by the listen rules, the Host check and the MQTT bridge.
#include "loopback.h"

#include <gtest/gtest.h>

#include "daemon_options.h"

namespace mirdane::daemon {
namespace {

// The three lists pin the three answers of loopbackHost: true, false for an address elsewhere, and
// no value for text it cannot place. namesLoopbackHost folds the last two into false, so a caller
// of it cannot tell a foreign address from a malformed one.
TEST(Loopback, EverySpellingOfThisMachine) {
  const char* loopback[] = {
      "127.0.0.1",
      "127.0.0.1:8080",
      "127.1.2.3",
      "127.255.255.255:1",
      "localhost",
      "localhost:8080",
      "LocalHost",
      "::1",
      "[::1]",
      "[::1]:8080",
      "0:0:0:0:0:0:0:1",
      "[0:0:0:0:0:0:0:1]:80",
      "::0001",
      "::ffff:127.0.0.1",
      "[::ffff:127.0.0.1]:8080",
      "::ffff:7f00:1",
  };
  for (const char* host : loopback) {
    EXPECT_EQ(loopbackHost(host), std::optional<bool>(true)) << host;
    EXPECT_TRUE(namesLoopbackHost(host)) << host;
  }
  const char* elsewhere[] = {
      "192.168.1.5", "192.168.1.5:8080", "0.0.0.0", "::",          "[::]:8080",
      "128.0.0.1",   "::ffff:10.0.0.1",  "::2",     "[fe80::1]:80"};
  for (const char* host : elsewhere) {
    EXPECT_EQ(loopbackHost(host), std::optional<bool>(false)) << host;
    EXPECT_FALSE(namesLoopbackHost(host)) << host;
  }
  // Names other than localhost, and text that is no host, are no loopback either.
  const char* unknown[] = {
      "",           "127.0.0.1.evil.example", "localhost.example", "[::1",       "[::1]x",
      "127.0.0.1:", "127.0.0.1:port",         "127.0.0.1 ",        "[::1]:80:1", "mirdane.lan"};
  for (const char* host : unknown) {
    EXPECT_EQ(loopbackHost(host), std::nullopt) << host;
    EXPECT_FALSE(namesLoopbackHost(host)) << host;
  }
}

TEST(Loopback, TheListenRulesAgree) {
  for (const char* host : {"127.0.0.1", "::1", "localhost", "::ffff:127.0.0.1", "127.9.9.9"}) {
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  }
  for (const char* host : {"0.0.0.0", "::", "192.168.1.5"}) EXPECT_FALSE(isLoopbackHost(host));
  // Here a name that is neither localhost nor an address throws instead of giving false.
  EXPECT_THROW(isLoopbackHost("mirdane.lan"), OptionError);
}

}  // namespace
}  // namespace mirdane::daemon
