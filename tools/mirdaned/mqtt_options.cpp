/*
 * Binds the MQTT options to an MqttOptions, then turns the parsed strings into a checked
 * configuration. addMqttOptions has to run before the command line is parsed and finishMqttOptions
 * after it. The latter splits the URL first, since the CA check depends on whether the scheme
 * asked for TLS, then reads the password and settles the node id and topic prefixes. The first
 * problem found ends the work with an OptionError, so the options may then be half filled and must
 * not be used.
 */
#include "mqtt_options.h"

#include <CLI/CLI.hpp>

#include "daemon_options.h"
#include "log_line.h"
#include "secret_file.h"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <unistd.h>
#endif

namespace mirdane::daemon {

bool mqttAvailable() {
#if MIRDANED_MQTT
  return true;
#else
  return false;
#endif
}

void addMqttOptions(CLI::App& app, MqttOptions& options) {
  // CLI11 keeps references to these fields and writes them during the parse, so `options` must
  // stay alive and in place until then. A field whose option is not given keeps its default from
  // the struct.
  app.add_option("--mqtt", options.url,
                 "bridge the boards to the MQTT broker at mqtt://HOST[:PORT] or "
                 "mqtts://HOST[:PORT]")
      ->type_name("URL");
  app.add_option("--mqtt-ca", options.caFile,
                 "PEM CA certificate(s) to check an mqtts:// broker with (default: the system's)")
      ->type_name("FILE");
  app.add_option("--mqtt-user", options.user, "user name to log in to the broker with")
      ->type_name("NAME");
  app.add_option("--mqtt-password-file", options.passwordFile,
                 "file holding the broker password (its first line)")
      ->type_name("FILE");
  app.add_option("--node-id", options.nodeId,
                 "this host's name in topics and in Home Assistant, [a-z0-9_-] (default: the "
                 "host name)")
      ->type_name("ID");
  app.add_option("--mqtt-prefix", options.prefix, "first topic level(s) (default mirdane)")
      ->type_name("PREFIX");
  app.add_option("--discovery-prefix", options.discoveryPrefix,
                 "Home Assistant's discovery prefix (default homeassistant)")
      ->type_name("PREFIX");
  app.add_option("--ha-status-topic", options.homeAssistantStatus,
                 "the topic Home Assistant announces itself on; everything is published again "
                 "when it says online (default homeassistant/status)")
      ->type_name("TOPIC");
  app.add_flag("--discovery-remove", options.discoveryRemove,
               "delete this host's Home Assistant configs on shutdown");
}

namespace {

bool nodeIdCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// One or more '/'-separated levels, none empty, no wildcard, no control character.
bool isTopic(const std::string& topic) {
  // The empty test comes first because front() and back() need a character. Refusing a slash at
  // either end and a double slash leaves no empty level: lab/relays passes, /lab, lab/ and
  // lab//relays do not.
  bool ok = !topic.empty() && topic.size() <= 200 && topic.front() != '/' && topic.back() != '/' &&
            topic.find("//") == std::string::npos;
  for (const char c : topic) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // control characters, so UTF-8 names would be refused.
    if (c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20) ok = false;
  }
  return ok;
}

void checkTopicPrefix(const std::string& option, const std::string& prefix) {
  if (!isTopic(prefix)) {
    throw OptionError(option + " '" + prefix +
                      "' is not a topic prefix: one or more levels separated by '/', none "
                      "empty, without '+', '#' or control characters (e.g. mirdane or lab/relays)");
  }
}

void checkTopic(const std::string& option, const std::string& topic) {
  if (!isTopic(topic)) {
    throw OptionError(option + " '" + topic +
                      "' is not a topic: one or more levels separated by '/', none empty, "
                      "without '+', '#' or control characters (e.g. homeassistant/status)");
  }
}

void splitUrl(MqttOptions& options) {
  const std::string& url = options.url;
  std::string rest;
  if (url.rfind("mqtt://", 0) == 0) {
    rest = url.substr(7);
  } else if (url.rfind("mqtts://", 0) == 0) {
    options.tls = true;
    rest = url.substr(8);
  } else {
    throw OptionError("--mqtt " + url + " is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  // Clearing the rest leaves the host empty, so such a URL ends in the "names no broker host"
  // error below, which says where user and password belong. The one trailing slash was removed
  // before this, so it is still accepted.
  if (rest.find_first_of("/@?#") != std::string::npos) rest.clear();  // no path, login, query
  std::string port;
  if (!rest.empty() && rest.front() == '[') {  // [IPv6]:PORT
    const std::size_t close = rest.find(']');
    if (close == std::string::npos) throw OptionError("--mqtt " + url + ": no ']' after '['");
    options.host = rest.substr(1, close - 1);
    const std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw OptionError("--mqtt " + url + ": ':' must follow ']'");
      port = after.substr(1);
    }
  } else {
    // Without a colon, rfind gives npos and substr then takes the whole text as the host. With
    // broker:1884 the host is broker and the port text 1884.
    const std::size_t colon = rest.rfind(':');
    options.host = rest.substr(0, colon);
    if (colon != std::string::npos) port = rest.substr(colon + 1);
  }
  if (options.host.empty()) {
    throw OptionError("--mqtt " + url +
                      " names no broker host: give mqtt://HOST[:PORT] (user and password go in "
                      "--mqtt-user and --mqtt-password-file)");
  }
  // The scheme's default port stands unless the URL has port text; a bare colon, as in broker:,
  // leaves that text empty and keeps the default too.
  options.port = options.tls ? 8883 : 1883;
  if (!port.empty()) {
    // Testing for digits and at most five characters first means std::stoi can neither throw nor
    // overflow, as 99999 is the largest value it sees. Text that fails becomes -1 and is refused
    // with the same message as 0 or 70000.
    const auto value = port.find_first_not_of("0123456789") == std::string::npos && port.size() <= 5
                           ? std::stoi(port)
                           : -1;
    if (value < 1 || value > 65535) {
      throw OptionError("--mqtt: port '" + port + "' is out of range (1 to 65535)");
    }
    options.port = value;
  }
}

// Takes the text up to the first newline, or all of it when there is none, and drops one carriage
// return so that a file with Windows line ends works. Other blanks count as part of the password.
std::string readPassword(const std::string& path) {
  FileContent content;
  try {
    content = readSecretFile("--mqtt-password-file", path, kSecretFileLimit, true);
  } catch (const SecretFileError& error) {
    throw OptionError(error.what());
  }
  if (!content.warning.empty()) logLine(Severity::warning, content.warning);
  std::string password = content.bytes.substr(0, content.bytes.find('\n'));
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    throw OptionError("--mqtt-password-file " + path + " holds no password on its first line");
  }
  return password;
}

std::string hostName() {
  // The zeroed buffer, with its last byte kept out of the call, leaves the name terminated even if
  // gethostname cuts a long one short. A failure returns "", which nodeIdFromHostName turns into
  // its fallback.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

// Lab-PC.Local becomes lab-pc_local. Leading characters that would need replacing are dropped
// rather than turned into '_', and underscores at the end are stripped, so a name made of nothing
// else ends up empty and gets the fallback.
std::string nodeIdFromHostName(const std::string& hostName) {
  std::string id;
  bool replaced = false;
  for (const char raw : hostName) {
    const char c = raw >= 'A' && raw <= 'Z' ? static_cast<char>(raw - 'A' + 'a') : raw;
    if (nodeIdCharacter(c)) {
      id += c;
      // `replaced` marks only an underscore put in for other characters. One that was in the name
      // resets it, so a_.b becomes a__b.
      replaced = false;
    } else if (!replaced && !id.empty()) {
      id += '_';
      replaced = true;
    }
  }
  while (!id.empty() && id.back() == '_') id.pop_back();
  // The same limit that finishMqttOptions sets for a --node-id given by hand.
  if (id.size() > 64) id.resize(64);
  return id.empty() ? "mirdane" : id;
}

void finishMqttOptions(MqttOptions& options) {
  if (!options.enabled()) {
    // These four have no effect without a broker, so giving one alone is an error. The node id and
    // the topic options are neither refused nor checked in that case.
    if (!options.caFile.empty() || !options.user.empty() || !options.passwordFile.empty() ||
        options.discoveryRemove) {
      throw OptionError(
          "--mqtt-ca, --mqtt-user, --mqtt-password-file and --discovery-remove "
          "need --mqtt");
    }
    return;
  }
  if (!mqttAvailable()) {
    throw OptionError(
        "this mirdaned was built without MQTT (libmosquitto); --mqtt is not "
        "available");
  }
  splitUrl(options);
  if (!options.caFile.empty() && !options.tls) {
    throw OptionError("--mqtt-ca needs an mqtts:// broker");
  }
  if (!options.caFile.empty()) {
    // libmosquitto reads it by name later; a FIFO or a device there would hang or flood it.
    FileContent ca;
    try {
      // Only the checks and the warning matter here: the content is dropped and caFile keeps the
      // path.
      ca = readSecretFile("--mqtt-ca", options.caFile, kPemFileLimit, false);
    } catch (const SecretFileError& error) {
      throw OptionError(error.what());
    }
    if (!ca.warning.empty()) logLine(Severity::warning, ca.warning);
  }
  if (!options.passwordFile.empty() && options.user.empty()) {
    throw OptionError("--mqtt-password-file needs --mqtt-user");
  }
  // A user without a password file is accepted and leaves the password empty.
  if (!options.passwordFile.empty()) options.password = readPassword(options.passwordFile);
  if (options.nodeId.empty()) {
    options.nodeId = nodeIdFromHostName(hostName());
  } else {
    // The id becomes a single topic level, so it may hold no slash or wildcard. It cannot be empty
    // here, since an empty one took the branch above; the derived id already keeps these rules.
    bool ok = options.nodeId.size() <= 64;
    for (const char c : options.nodeId) ok = ok && nodeIdCharacter(c);
    if (!ok) {
      throw OptionError("--node-id '" + options.nodeId +
                        "' must be 1 to 64 characters of a-z, 0-9, '_' and '-'");
    }
  }
  // Defaults pass through the same checks as values given on the command line.
  checkTopicPrefix("--mqtt-prefix", options.prefix);
  checkTopicPrefix("--discovery-prefix", options.discoveryPrefix);
  checkTopic("--ha-status-topic", options.homeAssistantStatus);
}

}  // namespace mirdane::daemon
