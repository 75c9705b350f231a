/*
 * Builds the JSON that announces one relay output to Home Assistant over MQTT. discoveryLabels()
 * reduces a board snapshot to the names and the lock state; discoveryConfig() takes those labels
 * and chooses the component and the fields by them, and panelUrlFor() yields a link fit to be its
 * panelUrl. Nothing here publishes or keeps state between calls.
 */
#include "discovery_config.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

namespace mirdane::daemon {

DiscoveryLabels discoveryLabels(const BoardSnapshot& board, int output) {
  DiscoveryLabels labels;
  labels.boardName = board.name;
  // Outputs count from 1 and names from 0, so output 3 reads outputNames[2]. An output below 1 or
  // past the end of the names stays unnamed, and discoveryConfig() then calls it "output 3".
  const std::size_t index = static_cast<std::size_t>(output - 1);
  if (output >= 1 && index < board.outputNames.size()) labels.outputName = board.outputNames[index];
  labels.locked = std::find(board.locked.begin(), board.locked.end(), output) != board.locked.end();
  return labels;
}

const char* discoveryComponent(bool locked) { return locked ? "binary_sensor" : "switch"; }

nlohmann::json discoveryConfig(const MqttTopics& topics, const BoardAddress& board, int output,
                               const std::string& panelUrl, const DiscoveryLabels& labels) {
  using nlohmann::json;
  const char* component = discoveryComponent(labels.locked);
  const std::string& node = topics.nodeId();
  const std::string boardId = "mirdane_" + node + "_" + topicBoard(board);
  const std::string entity = node + "_" + topicBoard(board) + "_" + std::to_string(output);
  const json availableWhen = {{"payload_available", "online"},
                              {"payload_not_available", "offline"}};
  json nodeAvailability = availableWhen;
  nodeAvailability["topic"] = topics.nodeStatus();
  json boardAvailability = availableWhen;
  boardAvailability["topic"] = topics.boardStatus(board);
  // Every output of a board sends the same identifiers, by which Home Assistant merges their
  // configs into one device.
  json device = {{"identifiers", json::array({boardId})},
                 {"name", labels.boardName.empty()
                              ? "relay board " + common::addressText(board) + " on " + node
                              : labels.boardName},
                 {"model", std::string(common::seriesName(board.series)) + " relay board"},
                 {"sw_version", MIRDANE_VERSION_TEXT}};
  if (!panelUrl.empty()) device["configuration_url"] = panelUrl;
  json config = {
      {"name", labels.outputName.empty() ? "output " + std::to_string(output) : labels.outputName},
      {"unique_id", boardId + "_" + std::to_string(output)},
      // Home Assistant from 2025.10 takes the entity id from default_entity_id; older releases
      // only know object_id, which the newer ones accept beside it.
      {"default_entity_id", std::string(component) + "." + entity},
      {"object_id", entity},
      {"state_topic", topics.outputState(board, output)},
      {"payload_on", "ON"},
      {"payload_off", "OFF"},
      {"qos", 1},
      {"availability", json::array({nodeAvailability, boardAvailability})},
      {"availability_mode", "all"},
      {"device", device},
      // The software that published the config, which Home Assistant shows and logs by. The
      // project names no home page to give as its support_url.
      {"origin", {{"name", "mirdaned"}, {"sw_version", MIRDANE_VERSION_TEXT}}},
  };
  // With optimistic off, Home Assistant shows a change only once state_topic reports it. With
  // retain off, the broker keeps no command that it would deliver again on a later subscription,
  // switching the relay a second time.
  if (!labels.locked) {
    config["command_topic"] = topics.outputSet(board, output);
    config["state_on"] = "ON";
    config["state_off"] = "OFF";
    config["optimistic"] = false;
    config["retain"] = false;
  }
  return config;
}

std::string panelUrlFor(bool tls, const std::string& address, unsigned short port) {
  boost::system::error_code error;
  const boost::asio::ip::address ip = boost::asio::ip::make_address(address, error);
  // A host name such as "localhost" does not parse as an address and gives no link either.
  if (error || ip.is_unspecified() || ip.is_loopback()) return "";
  std::string host = ip.to_string();
  if (ip.is_v6()) {
    if (ip.to_v6().is_link_local()) return "";
    if (ip.to_v6().is_v4_mapped()) {
      host = ip.to_v6().to_v4().to_string();
      if (ip.to_v6().to_v4().is_loopback() || ip.to_v6().to_v4().is_unspecified()) return "";
    } else {
      // The brackets keep the colons of the address apart from the one before the port.
      host = "[" + host + "]";
    }
  }
  return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(port) + "/";
}

}  // namespace mirdane::daemon
