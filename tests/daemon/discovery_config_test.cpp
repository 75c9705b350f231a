// What the bridge tells Home Assistant: each switch's ids, the software behind it, and the
// device's link to the panel when a browser elsewhere could follow it.
#include "discovery_config.h"

#include <gtest/gtest.h>

namespace mirdane::daemon {
namespace {

using nlohmann::json;

// Checks the JSON that discoveryConfig builds for one output, and the topics and panel address
// that go with it. MqttTopics supplies the prefix, node name and discovery prefix; discoveryLabels
// takes names and the lock from a board snapshot, and discoveryComponent turns the lock into the
// kind of entity. Ids are made from node, board and output number alone, so names can change
// without the ids following.
TEST(DiscoveryConfig, NamesTheEntityTheOriginAndThePanel) {
  const MqttTopics topics("lab/relays", "bench1", "ha");
  // Board 1:2 and output 7 on node bench1 give the stem bench1_1_2_7, from which the three ids
  // below differ only by what is put in front.
  const json config = discoveryConfig(topics, {1, 2}, 7, "https://192.0.2.7:8443/");
  EXPECT_EQ(config.at("default_entity_id"), "switch.bench1_1_2_7");
  EXPECT_EQ(config.at("object_id"), "bench1_1_2_7");  // for releases before 2025.10
  EXPECT_EQ(config.at("unique_id"), "mirdane_bench1_1_2_7");
  EXPECT_EQ(config.at("command_topic"), "lab/relays/bench1/1_2/7/set");
  EXPECT_EQ(config.at("origin"),
            (json{{"name", "mirdaned"}, {"sw_version", MIRDANE_VERSION_TEXT}}));
  EXPECT_EQ(config.at("device").at("configuration_url"), "https://192.0.2.7:8443/");
  EXPECT_EQ(config.at("device").at("sw_version"), MIRDANE_VERSION_TEXT);

  const json unknown = discoveryConfig(topics, {0, 1}, 1);
  // Without a panel address the key is left out altogether, not sent as an empty string.
  EXPECT_FALSE(unknown.at("device").contains("configuration_url"));
  EXPECT_EQ(unknown.at("default_entity_id"), "switch.bench1_0_1_1");
}

TEST(DiscoveryConfig, NamesNameTheEntityAndTheDeviceButNeverTheIds) {
  const MqttTopics topics("mirdane", "bench1", "ha");
  BoardSnapshot board;
  board.address = {0, 1};
  board.outputs = 5;
  board.name = "bench";
  // Names are stored from index 0 while outputs count from 1: "heater" is output 1, and an empty
  // string is an output without a name.
  board.outputNames = {"heater", "", "", "", ""};
  // Output numbers, not indexes: this locks output 4.
  board.locked = {4};
  const struct {
    int output;
    const char* entity;
    const char* component;
    bool switchable;
  } cases[] = {
      {1, "heater", "switch", true},
      {2, "output 2", "switch", true},
      {4, "output 4", "binary_sensor", false},  // locked: shown, not switched
  };
  // The same board without labels, as the baseline for the device identifiers and the fallback
  // names.
  const json unnamed = discoveryConfig(topics, board.address, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const DiscoveryLabels labels = discoveryLabels(board, c.output);
    const json config = discoveryConfig(topics, board.address, c.output, "", labels);
    EXPECT_EQ(config.at("name"), c.entity);
    EXPECT_EQ(config.at("device").at("name"), "bench");
    EXPECT_EQ(discoveryComponent(labels.locked), std::string(c.component));
    // A locked output gets no command topic, so Home Assistant has nowhere to send a switch
    // command; its state topic stays.
    EXPECT_EQ(config.contains("command_topic"), c.switchable);
    EXPECT_EQ(config.at("state_topic"), topics.outputState(board.address, c.output));
    const std::string entity = "bench1_0_1_" + std::to_string(c.output);
    EXPECT_EQ(config.at("unique_id"), "mirdane_" + entity);
    EXPECT_EQ(config.at("default_entity_id"), std::string(c.component) + "." + entity);
    // The identifiers must match the unnamed configuration, because Home Assistant groups entities
    // into devices by them and a rename would otherwise make a second device.
    EXPECT_EQ(config.at("device").at("identifiers"), unnamed.at("device").at("identifiers"));
  }
  EXPECT_EQ(unnamed.at("name"), "output 1");
  EXPECT_EQ(unnamed.at("device").at("name"), "relay board 0:1 on bench1");
  EXPECT_EQ(topics.discoveryConfig(board.address, 4, "binary_sensor"),
            "ha/binary_sensor/bench1_0_1_4/config");
}

TEST(DiscoveryConfig, HomeAssistantsStatusTopicIsItsOwn) {
  // The discovery prefix "ha" does not carry over to the status topic, which keeps its default
  // unless a fourth argument replaces it.
  EXPECT_EQ(MqttTopics("mirdane", "n", "ha").homeAssistantStatus(), "homeassistant/status");
  EXPECT_EQ(MqttTopics("mirdane", "n", "ha", "hass/state").homeAssistantStatus(), "hass/state");
  // With no component given, the topic is that of a switch.
  EXPECT_EQ(MqttTopics("mirdane", "n", "ha").discoveryConfig({0, 1}, 2),
            "ha/switch/n_0_1_2/config");
}

TEST(DiscoveryConfig, ThePanelUrlIsOneABrowserElsewhereCanOpen) {
  const struct {
    bool tls;
    const char* address;
    unsigned short port;
    const char* url;
  } cases[] = {
      {false, "192.0.2.10", 8080, "http://192.0.2.10:8080/"},
      {true, "10.1.2.3", 8443, "https://10.1.2.3:8443/"},
      {true, "2001:db8::5", 8443, "https://[2001:db8::5]:8443/"},
      {true, "::ffff:192.0.2.10", 8443, "https://192.0.2.10:8443/"},
      {false, "127.0.0.1", 8080, ""},  // this host only
      {false, "127.1.2.3", 8080, ""},
      {false, "::1", 8080, ""},
      {false, "::ffff:127.0.0.1", 8080, ""},
      {true, "0.0.0.0", 8443, ""},  // every address: which one reaches it is not known
      {true, "::", 8443, ""},
      {true, "fe80::1%eth0", 8443, ""},  // a zone no browser takes
      {true, "fe80::1", 8443, ""},
      {true, "not an address", 8443, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(panelUrlFor(c.tls, c.address, c.port), c.url) << c.address;
}

}  // namespace
}  // namespace mirdane::daemon
