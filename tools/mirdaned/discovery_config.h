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

// The panel's address as a browser on another host could open it, or "" when there is none: a
// daemon listening on every address (0.0.0.0, ::) does not say which one is reachable, one on
// loopback is reachable from this host only (a link to 127.0.0.1 on a phone showing Home
// Assistant would open the phone itself), and a link-local IPv6 address needs a zone that
// browsers do not take.
std::string panelUrlFor(bool tls, const std::string& address, unsigned short port);

}  // namespace mirdane::daemon
