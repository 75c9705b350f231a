// Home Assistant's MQTT discovery: the retained config that makes each output a switch, grouped
// into one device per board. Home Assistant marks the switch unavailable unless both this host's
// status and the board's status say online.
//
// The names of the rules in force name the entity and the device; the ids (unique_id, the entity
// id) come from the address alone, so that naming or renaming an output keeps its history in Home
// Assistant. A locked output is a binary_sensor instead of a switch: Home Assistant shows its state
// and offers nothing to switch it with.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "mqtt_topics.h"

namespace mirdane::daemon {

// What the rules say of an output that its config shows.
struct DiscoveryLabels {
  std::string boardName;   // the device's name; "" when the board is unnamed
  std::string outputName;  // the entity's name; "" when the output is unnamed
  bool locked = false;     // a binary_sensor, without a command topic
};

// The labels of output `output` (1 to its outputs) as `board` shows them.
DiscoveryLabels discoveryLabels(const BoardSnapshot& board, int output);

// "switch", or "binary_sensor" for a locked output.
const char* discoveryComponent(bool locked);

// The config of output `output` (1 to the board's outputs) of `board`. `panelUrl`, when not
// empty, is the device's link to the web panel. It belongs on
// topics.discoveryConfig(board, output, discoveryComponent(labels.locked)).
nlohmann::json discoveryConfig(const MqttTopics& topics, const BoardAddress& board, int output,
                               const std::string& panelUrl = "",
                               const DiscoveryLabels& labels = {});

// The panel's address as a browser on another host could open it, or "" when there is none: a
// daemon listening on every address (0.0.0.0, ::) does not say which one is reachable, one on
// loopback is reachable from this host only (a link to 127.0.0.1 on a phone showing Home
// Assistant would open the phone itself), and a link-local IPv6 address needs a zone that
// browsers do not take.
std::string panelUrlFor(bool tls, const std::string& address, unsigned short port);

}  // namespace mirdane::daemon
