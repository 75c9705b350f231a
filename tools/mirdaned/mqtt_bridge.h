// The MQTT bridge: a front end of the board service, like the HTTP API. It publishes every board's
// status and output states (retained) and Home Assistant's discovery configs, and turns messages
// on the command topics (mqtt_topics.h) into board-service commands, done as `mqtt` with the topic
// (what the audit trail records). Outputs named by the rules in force are also reached, and their
// states published, by name.
//
// Two threads of its own: the network thread connects, runs libmosquitto's loop and reconnects
// with a growing delay (0.5 s doubling to 30 s) whenever the broker goes away or refuses the
// login; the publisher thread publishes everything on (re)connect, and when Home Assistant
// announces itself, and the command errors. A board's change is published by the board's worker
// itself, as it happens (libmosquitto only queues it for the network thread, which it wakes), so
// that a command's new state reaches the broker with no other thread woken; the publisher takes
// the changes instead while it is at work, while disconnected, and once the broker has more
// than a few hundred messages unacknowledged, so a broker that is slow or gone stalls no board.
//
// Only commands that arrive while connected switch outputs: the session is clean (nothing queued
// at the broker while away), and a command published retained (handed over at subscribe, or
// live) is reported on the error topic and cleared at the broker, never applied. An empty message
// on a command topic is how MQTT clears a retained one, so it is ignored.
#pragma once

#include <memory>
#include <string>

#include "board_service.h"
#include "mqtt_options.h"

namespace mirdane::daemon {

class MqttBridge {
 public:
  // Throws std::runtime_error when the client cannot be set up (e.g. an unreadable --mqtt-ca).
  MqttBridge(BoardService& service, const MqttOptions& options);
  ~MqttBridge();  // stop()
  MqttBridge(const MqttBridge&) = delete;
  MqttBridge& operator=(const MqttBridge&) = delete;

  // The panel's address for the discovery configs (MqttOptions::panelUrl), known once the
  // server listens; only before start(), which the threads read it after.
  void setPanelUrl(const std::string& url);
  // Starts connecting; returns at once.
  void start();
  // Publishes the changes still queued (call after the service's stop() so its last ones go
  // out), deletes the discovery configs when asked to, publishes offline and disconnects. Waits
  // for the broker at most a few seconds. Safe to call more than once.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirdane::daemon
