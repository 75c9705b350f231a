// Home Assistant's MQTT discovery: the retained config that makes each output a switch, grouped
// into one device per board. Home Assistant marks the switch unavailable unless both this host's
// status and the board's status say online.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "mqtt_topics.h"

namespace mirdane::daemon {

// The config of output `output` (1 to the board's outputs) of `board`. `panelUrl`, when not
// empty, is the device's link to the web panel.
nlohmann::json discoveryConfig(const MqttTopics& topics, const BoardAddress& board, int output,
                               const std::string& panelUrl = "");

}  // namespace mirdane::daemon
