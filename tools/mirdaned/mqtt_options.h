// The MQTT bridge's command line: where the broker is, how to log in, and the names under which
// this host's boards appear. Parsed even when mirdaned is built without MQTT, so --mqtt there is
// refused with a message instead of being an unknown option.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace mirdane::daemon {

struct MqttOptions {
  std::string url;  // as given; empty: no bridge
  bool tls = false;
  std::string host;
  int port = 0;
  std::string caFile;        // mqtts: the CA certificate(s) to trust; empty: the system's
  std::string user;          // empty: no login
  std::string passwordFile;  // read at start; its content is never logged
  std::string password;
  std::string nodeId;
  std::string prefix = "mirdane";
  std::string discoveryPrefix = "homeassistant";
  std::string homeAssistantStatus =
      "homeassistant/status";  // where Home Assistant announces itself
  bool discoveryRemove = false;
  // Where a browser elsewhere finds the panel (http[s]://ADDRESS:PORT/), for Home Assistant's
  // device page; empty when unknown or of use on this host only. Set once the server listens.
  std::string panelUrl;

  bool enabled() const { return !url.empty(); }
};

// True when mirdaned was built with libmosquitto.
bool mqttAvailable();

// Adds --mqtt and its companions to `app`, filling `options` as parsed.
void addMqttOptions(CLI::App& app, MqttOptions& options);

// Checks what was parsed, splits the URL, reads the password file and fills in the node id.
// Throws OptionError naming the option; never quotes the password.
void finishMqttOptions(MqttOptions& options);

// The host name, lower-cased, every run of characters other than [a-z0-9_-] made one '_';
// "mirdane" when nothing is left.
std::string nodeIdFromHostName(const std::string& hostName);

}  // namespace mirdane::daemon
