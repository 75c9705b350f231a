// The API document kept in the tree describes exactly the routes the server dispatches through,
// with the token required where the server requires it.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "routes.h"

namespace mirdane::daemon {
namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST(ApiDocument, DescribesEveryRouteAndNoOther) {
  std::ifstream file(MIRDANED_API_DOCUMENT);
  ASSERT_TRUE(file) << MIRDANED_API_DOCUMENT;
  const nlohmann::json document = nlohmann::json::parse(file);
  std::set<std::string> documented;
  std::set<std::string> documentedWithToken;
  for (const auto& [path, operations] : document.at("paths").items()) {
    for (const auto& [method, operation] : operations.items()) {
      const std::string key = lower(method) + " " + path;
      documented.insert(key);
      // Each operation names its security: none on the public routes, the bearer scheme on
      // the others, which answer 401 too.
      ASSERT_TRUE(operation.contains("security")) << key;
      const bool needsToken = !operation.at("security").empty();
      if (needsToken) documentedWithToken.insert(key);
      EXPECT_TRUE(operation.contains("responses")) << key;
      EXPECT_EQ(needsToken, operation.at("responses").contains("401")) << key;
    }
  }
  std::set<std::string> served;
  std::set<std::string> servedWithToken;
  for (const Route& route : routeTable()) {
    const std::string key = lower(route.method) + " " + route.pattern;
    served.insert(key);
    if (route.needsToken) servedWithToken.insert(key);
  }
  EXPECT_EQ(documented, served);
  EXPECT_EQ(documentedWithToken, servedWithToken);
}

TEST(ApiDocument, RoutesMatchTheirPathsOnly) {
  struct Case {
    const char* method;
    const char* path;
    bool routed;
    const char* allowed;
    std::vector<std::string> parameters;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/v1/boards/0:1", true, "GET", {"0:1"}},
      {"GET", "/api/v1/boards/0%3A1", true, "GET", {"0:1"}},
      {"PUT", "/api/v1/boards/1:5/outputs/9", true, "PUT", {"1:5", "9"}},
      {"POST", "/api/v1/boards/1:5/outputs/9/pulse", true, "POST", {"1:5", "9"}},
      {"DELETE", "/api/v1/boards/0:1", false, "GET", {}},
      {"GET", "/api/v1/boards/0:1/outputs", false, "PUT", {}},
      {"GET", "/api/v1/boards//outputs", false, "", {}},
      {"GET", "/api/v1/boards/0:1/", false, "", {}},
      {"GET", "/api/v2/boards", false, "", {}},
  };
  for (const Case& c : cases) {
    const RouteMatch match = matchRoute(c.method, c.path);
    EXPECT_EQ(match.route != nullptr, c.routed) << c.path;
    EXPECT_EQ(match.allowed, c.allowed) << c.path;
    EXPECT_EQ(match.pathKnown, std::string(c.allowed) != "") << c.path;
    if (c.routed) {
      EXPECT_EQ(match.parameters, c.parameters) << c.path;
    }
  }
}

}  // namespace
}  // namespace mirdane::daemon
