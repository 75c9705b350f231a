"""mirdaned's MQTT bridge on the simulated boards, driven through Debian's mosquitto broker by
paho clients, with the HTTP API beside it.

Run one class: python3 mqtt_test.py Commands (ctest runs each class as a test of its own).
"""
import fcntl
import json
import os
import re
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_process import BOUND, Daemon, wait_until  # noqa: E402
from mqtt_broker import Broker, Client  # noqa: E402
from sim_state_file import write_locked  # noqa: E402

# How every refusal of a state says what a state is, on MQTT as over HTTP.
STATE_WORDS = "a state is ON or OFF (any case), true or false, 1 or 0"
ADDRESSES = ["0_1", "0_2", "0_3", "0_4", "0_5", "1_1", "1_2", "1_3", "1_4", "1_5"]


def outputs_of(board):
    return 5 if board.startswith("0") else 9


def start_bridge(broker, node, boards, *arguments):
    """mirdaned --simulate with only `boards` present (e.g. "0:1,1:1"), bridged as `node`."""
    return Daemon("--mqtt", broker.url, "--node-id", node, *arguments,
                  environment={"MIRDANE_SIM_BOARDS": boards})


def wait_published(observer, node):
    """Until the bridge of `node` has published all it publishes on connect: the node's status
    first, then board by board, 1:5 last."""
    observer.wait_for(lambda seen: seen.get(f"mirdane/{node}/status") == "online"
                      and f"mirdane/{node}/1_5/status" in seen, f"{node} published")


class BridgeTest(unittest.TestCase):
    """A broker, an observer of every topic, and one bridge (node alpha: boards 0:1 and 1:1)."""
    boards = "0:1,1:1"
    node = "alpha"
    arguments = ()

    def setUp(self):
        self.broker = Broker()
        self.observer = Client(self.broker, "#")
        self.daemon = start_bridge(self.broker, self.node, self.boards, *self.arguments)
        self.base = f"mirdane/{self.node}/"
        wait_published(self.observer, self.node)

    def tearDown(self):
        try:
            if self.daemon.process.poll() is None:
                self.assertEqual(self.daemon.stop(), 0, self.daemon.lines)
            self.assertEqual(self.daemon.sanitizer_reports(), [])
        finally:
            self.observer.close()
            self.broker.close()

    def states(self, board):
        status, reply = self.daemon.json("GET", "/api/v1/boards/" + board.replace("_", ":"))
        self.assertEqual(status, 200, reply)
        return reply["states"]

    def published_states(self, board, since=0):
        seen = self.observer.latest(since)
        return [seen.get(f"{self.base}{board}/{n}/state") for n in range(1, outputs_of(board) + 1)]

    def wait_states(self, board, expected):
        """Both the board (over HTTP) and its retained state topics show `expected`."""
        words = ["ON" if s else "OFF" for s in expected]
        wait_until(lambda: self.published_states(board) == words and self.states(board) == expected,
                   f"{board} at {expected} on MQTT and HTTP: {self.published_states(board)}, "
                   f"{self.states(board)}")

    def errors(self, since=0):
        return [json.loads(m.payload) for m in self.observer.received(since)
                if m.topic == self.base + "error"]


class Topics(BridgeTest):
    def test_start_publishes_status_states_and_configs(self):
        self.observer.wait_for(lambda seen: len([t for t in seen if t.endswith("/config")]) == 14,
                               "14 discovery configs")
        seen = self.observer.latest()
        for board in ADDRESSES:
            present = board in ("0_1", "1_1")
            self.assertEqual(seen.get(f"{self.base}{board}/status"),
                             "online" if present else "offline", board)
            for n in range(1, outputs_of(board) + 1):
                self.assertEqual(seen.get(f"{self.base}{board}/{n}/state"),
                                 "OFF" if present else None, (board, n))
                self.assertEqual(f"homeassistant/switch/alpha_{board}_{n}/config" in seen, present)
        retained = {m.topic: m.retain for m in self.observer.received()}
        self.assertTrue(all(retained[t] is False for t in retained if t.startswith(self.base)),
                        "live messages arrive unretained to a subscriber that was there")
        # A late subscriber gets every state, status and config from the broker's store.
        late = Client(self.broker, "mirdane/#", "homeassistant/#")
        stored = {m.topic for m in late.received() if m.retain}
        late.close()
        self.assertEqual({t for t in seen if t.startswith(("mirdane/", "homeassistant/"))}, stored)

    def test_commands_switch_the_board_and_publish_its_states(self):
        cases = [  # (topic under the node, payload, board, states after)
            ("0_1/3/set", "ON", "0_1", [0, 0, 1, 0, 0]),
            ("0_1/3/set", "off", "0_1", [0, 0, 0, 0, 0]),
            ("0_1/5/set", "TOGGLE", "0_1", [0, 0, 0, 0, 1]),
            ("0_1/5/set", " toggle\n", "0_1", [0, 0, 0, 0, 0]),
            # Node-RED's booleans and numbers, in any case, the same words as over HTTP.
            ("0_1/2/set", "true", "0_1", [0, 1, 0, 0, 0]),
            ("0_1/2/set", "FALSE", "0_1", [0, 0, 0, 0, 0]),
            ("0_1/4/set", "1", "0_1", [0, 0, 0, 1, 0]),
            ("0_1/4/set", "0\n", "0_1", [0, 0, 0, 0, 0]),
            ("0_1/set", '{"states": ["ON", "off", 1, "true", "0"]}', "0_1", [1, 0, 1, 1, 0]),
            ("0_1/set", '{"states": [0, 0, 0, 0, 0]}', "0_1", [0, 0, 0, 0, 0]),
            ("0_1/set", '{"states": [1, 0, 1, 0, 1]}', "0_1", [1, 0, 1, 0, 1]),
            ("0_1/set", '{"states": [false, true, false, true, false]}', "0_1", [0, 1, 0, 1, 0]),
            ("1_1/9/set", "ON", "1_1", [0] * 8 + [1]),
            ("1_1/set", json.dumps({"states": [1] * 9}), "1_1", [1] * 9),
        ]
        for topic, payload, board, expected in cases:
            with self.subTest(topic=topic, payload=payload):
                mark = self.observer.mark()
                self.observer.publish(self.base + topic, payload)
                self.wait_states(board, expected)
                self.assertEqual(self.errors(mark), [])

    def test_a_pulse_is_published_on_and_then_off(self):
        mark = self.observer.mark()
        self.observer.publish(self.base + "0_1/2/pulse", "200")
        topic = self.base + "0_1/2/state"
        wait_until(lambda: [m.text for m in self.observer.received(mark) if m.topic == topic]
                   == ["ON", "OFF"], "output 2 published ON, then OFF")
        self.assertEqual(self.states("0_1"), [0, 0, 0, 0, 0])

    def test_http_and_mqtt_share_one_view(self):
        status, _ = self.daemon.json("PUT", "/api/v1/boards/0:1/outputs/4", {"on": True})
        self.assertEqual(status, 200)
        self.wait_states("0_1", [0, 0, 0, 1, 0])
        self.observer.publish(self.base + "0_1/1/set", "ON")
        self.wait_states("0_1", [1, 0, 0, 1, 0])

    def test_refused_commands_are_reported_and_change_nothing(self):
        self.observer.publish(self.base + "0_1/set", '{"states": [1, 1, 0, 0, 0]}')
        self.wait_states("0_1", [1, 1, 0, 0, 0])
        # The parse's refusals are tabled in command_model_test.cpp; here, one of them, one whose
        # report cuts the value short, and those only the board service decides.
        cases = [  # (topic under the node, payload, code, words the reason must hold)
            ("0_1/1/set", "MAYBE", "invalid_value",
             'the message is "MAYBE"; ' + STATE_WORDS + ", or TOGGLE"),
            ("0_1/set", "x" * 5000, "invalid_value", "5000 bytes"),
            ("0_1/6/set", "ON", "no_such_output", "board 0:1 has no output 6 (outputs 1 to 5)"),
            ("0_1/0/set", "ON", "no_such_output", "board 0:1 has no output 0 (outputs 1 to 5)"),
            ("1_1/10/pulse", "100", "no_such_output", "board 1:1 has no output 10 (outputs 1 to 9)"),
            ("0_1/1/pulse", "0", "invalid_value", "ms 0 is out of range (1 to 3600000)"),
            ("0_1/1/pulse", "3600001", "invalid_value", "ms 3600001 is out of range (1 to 3600000)"),
            ("0_1/set", '{"states": [1, 0]}', "invalid_value", "5"),
            ("0_2/1/set", "ON", "board_absent", "absent"),
            ("0_2/set", '{"states": [0, 0, 0, 0, 0]}', "board_absent", "absent"),
        ]
        for topic, payload, code, words in cases:
            with self.subTest(topic=topic, payload=payload[:20]):
                mark = self.observer.mark()
                self.observer.publish(self.base + topic, payload)
                wait_until(lambda: self.errors(mark), "an error report")
                report = self.errors(mark)[0]
                self.assertEqual(report["topic"], self.base + topic)
                self.assertEqual(report["code"], code, report)
                self.assertIn(words, report["reason"])
                value = payload if isinstance(payload, str) else payload.decode(errors="replace")
                self.assertTrue(value.startswith(report["value"].rstrip(".")), report)
                self.assertLessEqual(len(report["value"]), 203)
                self.observer.sync()
                self.assertEqual([m for m in self.observer.received(mark)
                                  if m.topic.endswith("/state")], [], "no state changed")
        self.assertEqual(self.states("0_1"), [1, 1, 0, 0, 0])
        # The bridge still works after all of them.
        self.observer.publish(self.base + "0_1/5/set", "ON")
        self.wait_states("0_1", [1, 1, 0, 0, 1])


class Names(BridgeTest):
    """A configuration file names board 0:1 and two of its outputs and locks one: named outputs
    are reached and published under output/NAME/, a refusal of the rules reaches the error topic
    as HTTP words it, and Home Assistant's configs carry the names."""
    RULES = """
[boards."0:1"]
name = "bench"
[boards."0:1".outputs.1]
name = "heater"
[boards."0:1".outputs.4]
name = "valve"
locked = true
"""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.config = os.path.join(self.folder.name, "mirdaned.toml")
        self.write_rules(self.RULES)
        state_dir = os.path.join(self.folder.name, "state")
        os.mkdir(state_dir)
        self.arguments = ("--config", self.config, "--state-dir", state_dir, "--poll", "100ms")
        super().setUp()

    def tearDown(self):
        try:
            super().tearDown()
        finally:
            self.folder.cleanup()

    def write_rules(self, text):
        with open(self.config, "w") as file:
            file.write(text)

    def test_a_named_output_is_switched_and_published_by_name(self):
        named = self.base + "output/heater/state"
        self.observer.wait_for(lambda seen: seen.get(named) == "OFF", "heater's state by name")
        cases = [  # (topic under the node, payload, states after)
            ("output/heater/set", "ON", [1, 0, 0, 0, 0]),
            ("0_1/1/set", "OFF", [0, 0, 0, 0, 0]),  # by number: published by name too
            ("output/heater/set", "TOGGLE", [1, 0, 0, 0, 0]),
        ]
        for topic, payload, expected in cases:
            with self.subTest(topic=topic, payload=payload):
                mark = self.observer.mark()
                self.observer.publish(self.base + topic, payload)
                self.wait_states("0_1", expected)
                word = "ON" if expected[0] else "OFF"
                self.observer.wait_for(lambda seen: seen.get(named) == word, "heater " + word,
                                       since=mark)
                self.assertEqual(self.errors(mark), [])
        # Retained like the states by number, for a client that comes later.
        late = Client(self.broker, self.base + "output/#")
        stored = {m.topic: m.text for m in late.received() if m.retain}
        late.close()
        self.assertEqual(stored, {named: "ON", self.base + "output/valve/state": "OFF"})

        mark = self.observer.mark()
        self.observer.publish(self.base + "output/pump/set", "ON")
        wait_until(lambda: self.errors(mark), "an error report")
        self.assertEqual(self.errors(mark)[0]["code"], "no_such_output")
        self.assertEqual(self.errors(mark)[0]["reason"], "no output is named 'pump'")

    def test_a_refusal_reaches_the_error_topic_as_http_words_it(self):
        status, refusal = self.daemon.json("PUT", "/api/v1/boards/0:1/outputs/4", {"on": True})
        self.assertEqual((status, refusal["error"]["code"]), (403, "locked"), refusal)
        for topic in ("output/valve/set", "0_1/4/set"):
            with self.subTest(topic=topic):
                mark = self.observer.mark()
                self.observer.publish(self.base + topic, "ON")
                wait_until(lambda: self.errors(mark), "an error report")
                report = self.errors(mark)[0]
                self.assertEqual(report["topic"], self.base + topic)
                self.assertEqual(report["code"], "locked")
                self.assertEqual(report["reason"], refusal["error"]["message"])
        self.assertEqual(self.states("0_1"), [0, 0, 0, 0, 0])

    def test_discovery_configs_carry_the_names(self):
        configs = {}

        def gathered(seen):
            configs.update({t: json.loads(p) for t, p in seen.items()
                            if t.startswith("homeassistant/") and p})
            return len(configs) == 14
        self.observer.wait_for(gathered, "14 discovery configs")
        cases = [  # (component, object, entity name, device name, switchable)
            ("switch", "alpha_0_1_1", "heater", "bench", True),
            ("switch", "alpha_0_1_2", "output 2", "bench", True),
            ("binary_sensor", "alpha_0_1_4", "valve", "bench", False),  # locked: read only
            ("switch", "alpha_1_1_1", "output 1", "relay board 1:1 on alpha", True),
        ]
        for component, entity, name, device, switchable in cases:
            with self.subTest(entity=entity):
                config = configs[f"homeassistant/{component}/{entity}/config"]
                self.assertEqual(config["name"], name)
                self.assertEqual(config["device"]["name"], device)
                # The ids stay those of the address, whatever the names.
                self.assertEqual(config["unique_id"], "mirdane_" + entity)
                self.assertEqual(config["default_entity_id"], f"{component}.{entity}")
                self.assertEqual("command_topic" in config, switchable)
        self.assertNotIn("homeassistant/switch/alpha_0_1_4/config", configs)

    def test_names_and_locks_given_on_sighup_are_published_and_the_old_ones_cleared(self):
        self.observer.publish(self.base + "output/heater/set", "ON")
        self.wait_states("0_1", [1, 0, 0, 0, 0])
        mark = self.observer.mark()
        self.write_rules(self.RULES.replace('"heater"', '"boiler"') +
                         '[boards."0:1".outputs.2]\nlocked = true\n')
        self.daemon.process.send_signal(signal.SIGHUP)
        self.observer.wait_for(lambda seen: seen.get(self.base + "output/boiler/state") == "ON"
                               and seen.get(self.base + "output/heater/state") == "",
                               "boiler published, heater cleared", since=mark)
        self.observer.wait_for(
            lambda seen: json.loads(seen.get("homeassistant/switch/alpha_0_1_1/config") or
                                    "{}").get("name") == "boiler", "the entity renamed",
            since=mark)
        # Output 2 locked: one entity still, now read only.
        switch = "homeassistant/switch/alpha_0_1_2/config"
        sensor = "homeassistant/binary_sensor/alpha_0_1_2/config"
        self.observer.wait_for(lambda seen: seen.get(switch) == "" and sensor in seen,
                               "output 2's switch replaced by a binary_sensor", since=mark)
        self.assertEqual(json.loads(self.observer.latest(mark)[sensor])["unique_id"],
                         "mirdane_alpha_0_1_2")
        late = Client(self.broker, self.base + "output/#")
        stored = {m.topic for m in late.received() if m.retain}
        late.close()
        self.assertEqual(stored, {self.base + "output/boiler/state",
                                  self.base + "output/valve/state"})


class BoardStatus(BridgeTest):
    """A board that stops answering (its simulated state file replaced by one not of the
    library's form) is offline on MQTT, refuses commands, and is online again when it answers;
    a stalled board's commands are refused busy."""
    arguments = ("--poll", "100ms", "--rescan", "200ms", "--board-timeout", "1s")

    def test_a_board_that_stops_answering_goes_offline_and_comes_back(self):
        self.observer.publish(self.base + "0_1/4/set", "ON")
        self.wait_states("0_1", [0, 0, 0, 1, 0])
        with open(self.daemon.state_file) as kept:
            saved = kept.read()
        write_locked(self.daemon.state_file, "not a state file\n")
        self.observer.wait_for(lambda seen: seen.get(self.base + "0_1/status") == "offline",
                               "0:1 offline")
        mark = self.observer.mark()
        self.observer.publish(self.base + "0_1/4/set", "OFF")
        wait_until(lambda: self.errors(mark), "the refusal")
        self.assertIn(self.errors(mark)[0]["code"], ("board_not_answering", "board_absent"))
        self.assertEqual(self.observer.latest().get(self.base + "0_1/4/state"), "ON",
                         "the last known state stays")
        write_locked(self.daemon.state_file, saved)
        self.observer.wait_for(lambda seen: seen.get(self.base + "0_1/status") == "online",
                               "0:1 online again")
        self.wait_states("0_1", [0, 0, 0, 1, 0])
        self.assertEqual(self.observer.latest().get(self.base + "1_1/status"), "online")

    def test_commands_to_a_stalled_board_are_refused_busy_on_the_error_topic(self):
        self.wait_states("0_1", [0, 0, 0, 0, 0])  # the state file exists
        commands = 100  # more than a board's queue holds
        topic = self.base + "0_1/1/set"
        with open(self.daemon.state_file, "rb+") as state:
            # The lock the simulated library takes around each exchange: at its next poll, every
            # board's worker waits for it.
            fcntl.flock(state, fcntl.LOCK_EX)
            try:
                time.sleep(0.5)
                mark = self.observer.mark()
                # Sent without waiting for each acknowledgement, so that they arrive together.
                sent = [self.observer.client.publish(topic, "ON", qos=1) for _ in range(commands)]
                for message in sent:
                    message.wait_for_publish(timeout=BOUND)
                wait_until(lambda: len(self.errors(mark)) >= commands, "a refusal for each")
            finally:
                fcntl.flock(state, fcntl.LOCK_UN)
        self.observer.sync()
        reports = self.errors(mark)
        self.assertEqual(len(reports), commands)
        self.assertEqual({(r["topic"], r["value"], r["code"]) for r in reports},
                         {(topic, "ON", "board_busy")})
        reasons = {r["reason"] for r in reports}
        self.assertEqual(reasons, {
            "board 0:1 is busy: 64 commands are waiting; try again later",
            "board 0:1 did not take the request within 1s (it is busy or not answering); "
            "try again later"})
        # None was carried out late.
        self.assertEqual(self.states("0_1"), [0, 0, 0, 0, 0])
        self.observer.sync()
        self.assertEqual(self.observer.latest().get(self.base + "0_1/1/state"), "OFF")


class LastWill(BridgeTest):
    arguments = ("--discovery-remove",)

    def test_killed_bridge_is_offline_by_its_last_will(self):
        mark = self.observer.mark()
        self.daemon.process.send_signal(signal.SIGKILL)
        self.daemon.process.wait()
        self.observer.wait_for(lambda seen: seen.get(self.base + "status") == "offline",
                               "the last will", since=mark)
        # Retained: a client that subscribes only now (a Home Assistant started later) is told
        # offline by the broker's store, not the online of the daemon's last connect.
        late = Client(self.broker, self.base + "status")
        stored = [(m.text, m.retain) for m in late.received() if m.topic == self.base + "status"]
        late.close()
        self.assertEqual(stored, [("offline", True)])

    def test_clean_stop_publishes_offline_and_removes_the_configs(self):
        configs = "homeassistant/switch/alpha_"
        self.observer.wait_for(lambda seen: len([t for t in seen if t.startswith(configs)]) == 14,
                               "14 configs")
        status, _ = self.daemon.json("POST", "/api/v1/boards/0:1/outputs/3/pulse", {"ms": 60000})
        self.assertEqual(status, 200)
        self.wait_states("0_1", [0, 0, 1, 0, 0])
        self.assertEqual(self.daemon.stop(), 0)
        late = Client(self.broker, "#")
        stored = {m.topic: m.text for m in late.received() if m.retain}
        late.close()
        self.assertEqual(stored.get(self.base + "status"), "offline")
        self.assertEqual(stored.get(self.base + "0_1/3/state"), "OFF", "the pulse ended at stop")
        self.assertEqual([t for t in stored if t.startswith(configs)], [], self.daemon.lines)


class BrokerRestart(BridgeTest):
    def test_states_and_configs_come_back_and_commands_work_again(self):
        self.observer.publish(self.base + "0_1/2/set", "ON")
        self.wait_states("0_1", [0, 1, 0, 0, 0])
        self.observer.close()
        self.broker.stop()
        self.daemon.wait_for_log(r"MQTT: lost mqtt://127\.0\.0\.1")
        # HTTP goes on without the broker; the change is published once it is back.
        status, _ = self.daemon.json("PUT", "/api/v1/boards/1:1/outputs/7", {"on": True})
        self.assertEqual(status, 200)
        self.broker.start()  # keeps nothing: all that is there now was published again
        self.observer = Client(self.broker, "#")
        self.observer.wait_for(lambda seen: seen.get(self.base + "status") == "online"
                               and len([t for t in seen if t.endswith("/config")]) == 14,
                               "status and configs republished")
        self.wait_states("0_1", [0, 1, 0, 0, 0])
        self.wait_states("1_1", [0] * 6 + [1, 0, 0])
        self.observer.publish(self.base + "0_1/4/set", "ON")
        self.wait_states("0_1", [0, 1, 0, 1, 0])


class StalledBroker(BridgeTest):
    def test_a_broker_that_stops_reading_holds_up_no_board(self):
        self.broker.process.send_signal(signal.SIGSTOP)
        try:
            # Every switch answers though none of its messages can reach the broker.
            for i in range(300):
                status, board = self.daemon.json("PUT", "/api/v1/boards/0:1/outputs/1",
                                                 {"on": i % 2 == 0})
                self.assertEqual((status, board["states"][0]), (200, 1 - i % 2))
            status, _ = self.daemon.json("PUT", "/api/v1/boards/1:1/outputs/3", {"on": True})
            self.assertEqual(status, 200)
        finally:
            self.broker.process.send_signal(signal.SIGCONT)
        # Once it reads again, the last states arrive.
        self.wait_states("0_1", [0, 0, 0, 0, 0])
        self.wait_states("1_1", [0, 0, 1, 0, 0, 0, 0, 0, 0])


class BrokerLate(unittest.TestCase):
    def test_a_broker_that_starts_after_the_daemon_is_connected_to(self):
        broker = Broker()
        broker.stop()
        try:
            daemon = start_bridge(broker, "early", "0:1")
            daemon.wait_for_log(r"MQTT: cannot connect to mqtt://127\.0\.0\.1:\d+: .*; trying "
                                r"again in", seen_before=True)
            self.assertEqual(daemon.json("GET", "/api/v1/health")[0], 200)
            broker.start()
            observer = Client(broker, "mirdane/early/#")
            observer.wait_for(lambda seen: seen.get("mirdane/early/status") == "online"
                              and seen.get("mirdane/early/0_1/5/state") == "OFF", "online")
            self.assertEqual(daemon.stop(), 0)
            observer.close()
        finally:
            broker.close()


class RetainedCommands(unittest.TestCase):
    def test_a_retained_set_never_switches_and_is_cleared(self):
        broker = Broker()
        try:
            base = "mirdane/gamma/"
            setter = Client(broker)
            setter.publish(base + "0_1/1/set", "ON", retain=True)
            observer = Client(broker, base + "error", base + "0_1/+/state")
            daemon = start_bridge(broker, "gamma", "0:1")
            report = observer.wait_for_message(lambda m: m.topic == base + "error",
                                               "the retained command reported")
            self.assertEqual(json.loads(report.payload)["code"], "retained_command")
            self.assertEqual(json.loads(report.payload)["topic"], base + "0_1/1/set")
            observer.wait_for(lambda seen: seen.get(base + "0_1/1/state") == "OFF", "output 1")
            # Published retained while the bridge is there: refused all the same.
            mark = observer.mark()
            setter.publish(base + "0_1/2/set", "ON", retain=True)
            observer.wait_for_message(lambda m: m.topic == base + "error", "the second report",
                                      since=mark)
            # The broker keeps neither: a new subscriber is handed no command.
            late = Client(broker, base + "0_1/+/set")
            self.assertEqual([m for m in late.received() if m.topic.endswith("/set")], [])
            late.close()
            status, board = daemon.json("GET", "/api/v1/boards/0:1")
            self.assertEqual((status, board["states"]), (200, [0, 0, 0, 0, 0]))
            observer.sync()
            self.assertNotIn("ON", [m.text for m in observer.received() if m.topic.endswith("state")])
            self.assertEqual(daemon.stop(), 0)
            setter.close()
            observer.close()
        finally:
            broker.close()


class HomeAssistant(BridgeTest):
    def test_its_online_announcement_republishes_configs_and_states(self):
        self.observer.wait_for(lambda seen: len([t for t in seen if t.endswith("/config")]) == 14,
                               "14 configs")
        self.observer.publish(self.base + "0_1/2/set", "ON")
        self.wait_states("0_1", [0, 1, 0, 0, 0])
        mark = self.observer.mark()
        self.observer.publish("homeassistant/status", "online")
        self.observer.wait_for(lambda seen: len([t for t in seen if t.endswith("/config")]) == 14
                               and len([t for t in seen if t.endswith("/state")]) == 14,
                               "configs and states again", since=mark)
        self.assertEqual(self.published_states("0_1", mark), ["OFF", "ON", "OFF", "OFF", "OFF"])
        # Its going offline asks for nothing.
        mark = self.observer.mark()
        self.observer.publish("homeassistant/status", "offline")
        self.observer.sync()
        self.assertEqual([m.topic for m in self.observer.received(mark)
                          if m.topic.startswith(("mirdane/", "homeassistant/switch"))], [])

    def test_its_status_topic_is_its_own_option(self):
        """Home Assistant announces itself on homeassistant/status whatever its discovery prefix,
        unless told otherwise, so the bridge listens there unless --ha-status-topic says."""
        cases = [  # (node, arguments, the topic it listens on, topics it does not)
            ("delta", ("--discovery-prefix", "ha"), "homeassistant/status", ["ha/status"]),
            ("epsilon", ("--discovery-prefix", "ha", "--ha-status-topic", "lab/hass/status"),
             "lab/hass/status", ["ha/status", "homeassistant/status"]),
        ]
        for node, arguments, listened, ignored in cases:
            with self.subTest(node=node):
                daemon = start_bridge(self.broker, node, "0:1", *arguments)
                try:
                    wait_published(self.observer, node)
                    configs = f"ha/switch/{node}_0_1_"

                    def republished(mark):
                        return [m.topic for m in self.observer.received(mark)
                                if m.topic.startswith(configs)]
                    for topic in ignored:
                        mark = self.observer.mark()
                        self.observer.publish(topic, "online")
                        # Its answer to a later command comes after anything the announcement
                        # made it publish.
                        command = f"mirdane/{node}/0_1/1/set"
                        self.observer.publish(command, "TOGGLE")
                        self.observer.wait_for_message(
                            lambda m: m.topic == f"mirdane/{node}/0_1/1/state", "the toggle",
                            since=mark)
                        self.assertEqual(republished(mark), [], topic)
                    mark = self.observer.mark()
                    self.observer.publish(listened, "online")
                    wait_until(lambda: len(set(republished(mark))) == 5,
                               f"{node}'s five configs again after {listened}")
                    self.assertEqual(daemon.stop(), 0)
                    self.assertEqual(daemon.sanitizer_reports(), [])
                finally:
                    if daemon.process.poll() is None:
                        daemon.process.kill()


# What Home Assistant's MQTT switch takes in a discovery config: each key and its type.
SWITCH_KEYS = {
    "name": str, "unique_id": str, "default_entity_id": str, "object_id": str,
    "command_topic": str, "state_topic": str,
    "payload_on": str, "payload_off": str, "state_on": str, "state_off": str,
    "optimistic": bool, "retain": bool, "qos": int, "availability": list,
    "availability_mode": str, "device": dict, "origin": dict,
}
AVAILABILITY_KEYS = {"topic": str, "payload_available": str, "payload_not_available": str}
DEVICE_KEYS = {"identifiers": list, "name": str, "model": str, "sw_version": str,
               "configuration_url": str}
ORIGIN_KEYS = {"name": str, "sw_version": str, "support_url": str}
ID = re.compile(r"^[a-zA-Z0-9_-]+$")


def check_keys(test, document, keys, required):
    test.assertEqual(set(document) - set(keys), set(), "keys the switch does not know")
    test.assertEqual(set(required) - set(document), set(), "required keys missing")
    for key, kind in keys.items():
        if key in document:
            test.assertIsInstance(document[key], kind, key)


class TwoHosts(unittest.TestCase):
    HOSTS = {"alpha": "0:1,1:1", "beta": "0:1,0:2,1:3"}

    def test_two_hosts_share_a_broker_without_colliding(self):
        broker = Broker()
        observer = Client(broker, "homeassistant/#", "mirdane/#")
        daemons = {node: start_bridge(broker, node, boards) for node, boards in self.HOSTS.items()}
        try:
            expected = {}  # config topic -> (node, board, output)
            for node, boards in self.HOSTS.items():
                for board in boards.split(","):
                    address = board.replace(":", "_")
                    for n in range(1, outputs_of(address) + 1):
                        expected[f"homeassistant/switch/{node}_{address}_{n}/config"] = (
                            node, address, n)
            wait_until(lambda: set(expected) <= set(observer.latest()), "every config")
            observer.sync()
            configs = [m for m in observer.received() if m.topic.startswith("homeassistant/")]
            self.assertEqual(sorted(m.topic for m in configs), sorted(expected),
                             f"each exactly once; {[d.lines for d in daemons.values()]}")
            unique_ids = []
            for message in configs:
                node, board, n = expected[message.topic]
                config = json.loads(message.payload)
                with self.subTest(topic=message.topic):
                    check_keys(self, config, SWITCH_KEYS, ["command_topic"])
                    self.assertIn(config["qos"], (0, 1, 2))
                    self.assertIn(config["availability_mode"], ("all", "any", "latest"))
                    self.assertRegex(config["object_id"], ID)
                    # Home Assistant from 2025.10 names the entity by default_entity_id
                    # (DOMAIN.ID); older releases by object_id.
                    self.assertEqual(config["default_entity_id"], f"switch.{node}_{board}_{n}")
                    self.assertEqual(config["object_id"], f"{node}_{board}_{n}")
                    check_keys(self, config["origin"], ORIGIN_KEYS, ["name"])
                    self.assertEqual(config["origin"]["name"], "mirdaned")
                    self.assertRegex(config["origin"]["sw_version"], r"^\d+\.\d+\.\d+")
                    self.assertRegex(message.topic.split("/")[2], ID)
                    base = f"mirdane/{node}/{board}/"
                    self.assertEqual(config["command_topic"], f"{base}{n}/set")
                    self.assertEqual(config["state_topic"], f"{base}{n}/state")
                    self.assertEqual([a["topic"] for a in config["availability"]],
                                     [f"mirdane/{node}/status", f"{base}status"])
                    for availability in config["availability"]:
                        check_keys(self, availability, AVAILABILITY_KEYS, ["topic"])
                    device = config["device"]
                    check_keys(self, device, DEVICE_KEYS, ["identifiers"])
                    self.assertTrue(device["identifiers"])
                    self.assertTrue(all(isinstance(i, str) for i in device["identifiers"]))
                    self.assertEqual(device["name"],
                                     f"relay board {board.replace('_', ':')} on {node}")
                    self.assertEqual(device["model"], ("five" if board[0] == "0" else "nine")
                                     + "-output relay board")
                    # The daemon listens on loopback: a link to it would open the machine of
                    # whoever follows it, so there is none.
                    self.assertNotIn("configuration_url", device)
                    unique_ids.append(config["unique_id"])
            self.assertEqual(len(set(unique_ids)), len(expected), "unique ids unique")
            # Each host publishes under its own node only.
            for message in observer.received():
                if message.topic.startswith("mirdane/"):
                    self.assertIn(message.topic.split("/")[1], self.HOSTS)

            # A command to alpha's 0:1 changes that board only, though beta has a 0:1 too.
            mark = observer.mark()
            observer.publish("mirdane/alpha/0_1/1/set", "ON")
            wait_until(lambda: observer.latest(mark).get("mirdane/alpha/0_1/1/state") == "ON",
                       "alpha's 0:1 output 1 ON")
            observer.sync()
            self.assertEqual([t for t in observer.latest(mark) if not t.endswith("/set")],
                             ["mirdane/alpha/0_1/1/state"])
            for node, boards in self.HOSTS.items():
                for board in boards.split(","):
                    status, reply = daemons[node].json("GET", "/api/v1/boards/" + board)
                    on = [1] + [0] * 4 if (node, board) == ("alpha", "0:1") else None
                    self.assertEqual(reply["states"], on or [0] * len(reply["states"]),
                                     (node, board))
        finally:
            for daemon in daemons.values():
                self.assertEqual(daemon.stop(), 0)
            observer.close()
            broker.close()


class Tls(unittest.TestCase):
    def test_tls_with_a_password_and_a_wrong_password(self):
        secret = "correct horse battery"
        broker = Broker(tls=True, users={"bridge": secret, "observer": "watching"})
        kept = tempfile.TemporaryDirectory(prefix="mirdane-mqtt-secret-")
        self.addCleanup(kept.cleanup)
        folder = kept.name
        good, bad = os.path.join(folder, "good"), os.path.join(folder, "bad")
        with open(good, "w") as file:
            file.write(secret + "\n")
        with open(bad, "w") as file:
            file.write("wrong " + secret + "\n")
        observer = Client(broker, "mirdane/#", user="observer", password="watching")
        login = ("--mqtt-ca", broker.ca, "--mqtt-user", "bridge", "--mqtt-password-file")
        daemon = start_bridge(broker, "secure", "0:1", *login, good)
        refused = start_bridge(broker, "refused", "0:1", *login, bad)
        try:
            self.assertTrue(broker.url.startswith("mqtts://"))
            observer.wait_for(lambda seen: seen.get("mirdane/secure/status") == "online",
                              "online over TLS")
            observer.publish("mirdane/secure/0_1/2/set", "ON")
            observer.wait_for(lambda seen: seen.get("mirdane/secure/0_1/2/state") == "ON",
                              "a command over TLS")
            # The wrong password: a clear error, tried again, the daemon serving on.
            pattern = r"MQTT: the broker at mqtts://127\.0\.0\.1:\d+ refused the connection " \
                      r"of user 'bridge': .*; trying again in"
            refused.wait_for_log(pattern, seen_before=True)
            refused.wait_for_log(pattern)
            self.assertIsNone(refused.process.poll())
            self.assertEqual(refused.json("GET", "/api/v1/health")[0], 200)
            self.assertNotIn("mirdane/refused/status", observer.latest())
            for process in (daemon, refused):
                self.assertEqual(process.stop(), 0)
                self.assertFalse([line for line in process.lines if secret in line],
                                 "the password is never logged")
                self.assertEqual(process.sanitizer_reports(), [])
        finally:
            for process in (daemon, refused):
                if process.process.poll() is None:
                    process.process.kill()
            observer.close()
            broker.close()

    def test_a_broker_whose_certificate_does_not_check_out_is_retried(self):
        broker = Broker(tls=True)
        other = Broker(tls=True)  # a CA that did not sign this broker's certificate
        try:
            daemon = start_bridge(broker, "mistrust", "0:1", "--mqtt-ca", other.ca)
            pattern = r"MQTT: .*mqtts://127\.0\.0\.1:\d+.*; trying again in"
            daemon.wait_for_log(pattern, seen_before=True)
            daemon.wait_for_log(pattern)
            self.assertEqual(daemon.json("GET", "/api/v1/health")[0], 200)
            self.assertEqual(daemon.stop(), 0)
        finally:
            other.close()
            broker.close()


class Options(unittest.TestCase):
    def test_bad_options_are_refused_with_a_message(self):
        import subprocess
        from daemon_process import DAEMON
        kept = tempfile.TemporaryDirectory(prefix="mirdane-mqtt-options-")
        self.addCleanup(kept.cleanup)
        folder = kept.name
        empty = os.path.join(folder, "empty")
        open(empty, "w").close()
        cases = [  # (arguments, words of the message)
            (["--mqtt", "http://127.0.0.1:1883"], "is not mqtt://HOST[:PORT]"),
            (["--mqtt", "mqtt://:1883"], "names no broker host"),
            (["--mqtt", "mqtt://user:pw@127.0.0.1"], "names no broker host"),
            (["--mqtt", "mqtt://127.0.0.1:70000"], "out of range (1 to 65535)"),
            (["--mqtt", "mqtt://127.0.0.1", "--mqtt-ca", empty], "--mqtt-ca needs an mqtts://"),
            (["--mqtt", "mqtts://127.0.0.1", "--mqtt-ca", os.path.join(folder, "missing")],
             "cannot be read"),
            (["--mqtt", "mqtt://127.0.0.1", "--mqtt-password-file", empty], "needs --mqtt-user"),
            (["--mqtt", "mqtt://127.0.0.1", "--mqtt-user", "u", "--mqtt-password-file", empty],
             "holds no password"),
            (["--mqtt", "mqtt://127.0.0.1", "--mqtt-user", "u", "--mqtt-password-file",
              os.path.join(folder, "missing")], "cannot be read"),
            (["--mqtt", "mqtt://127.0.0.1", "--node-id", "Bench 1"], "a-z, 0-9"),
            (["--mqtt", "mqtt://127.0.0.1", "--mqtt-prefix", "lab/+"], "not a topic prefix"),
            (["--mqtt", "mqtt://127.0.0.1", "--discovery-prefix", "/ha"], "not a topic prefix"),
            (["--mqtt", "mqtt://127.0.0.1", "--ha-status-topic", "homeassistant/+"],
             "--ha-status-topic 'homeassistant/+' is not a topic"),
            (["--mqtt", "mqtt://127.0.0.1", "--ha-status-topic", "ha//status"], "is not a topic"),
            (["--mqtt", "mqtt://127.0.0.1", "--ha-status-topic", "status/"], "is not a topic"),
            (["--mqtt", "mqtt://127.0.0.1", "--ha-status-topic", ""], "is not a topic"),
            (["--mqtt", "mqtt://127.0.0.1", "--ha-status-topic", "#"], "is not a topic"),
            (["--mqtt-user", "u"], "need --mqtt"),
        ]
        for arguments, words in cases:
            with self.subTest(arguments=arguments):
                result = subprocess.run([DAEMON, "--simulate", "--listen", "127.0.0.1:0",
                                         *arguments], capture_output=True, text=True, timeout=20)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(words, result.stderr)

    def test_the_default_node_id_is_the_host_name_reduced(self):
        import socket
        broker = Broker()
        try:
            observer = Client(broker, "mirdane/+/status")
            daemon = Daemon("--mqtt", broker.url, environment={"MIRDANE_SIM_BOARDS": "none"})
            expected = re.sub(r"[^a-z0-9_-]+", "_", socket.gethostname().lower()).strip("_")
            observer.wait_for(lambda seen: seen.get(f"mirdane/{expected}/status") == "online",
                              f"node {expected} online")
            self.assertEqual(daemon.stop(), 0)
            observer.close()
        finally:
            broker.close()


class Readme(unittest.TestCase):
    """The README's mosquitto_pub lines, run against a broker and daemon of this test's own, and
    what it says the watching mosquitto_sub shows."""

    def test_the_quick_start(self):
        import subprocess
        from daemon_process import BOUND
        sys.path.insert(0, os.path.join(os.environ["MIRDANE_SOURCE"], "tests", "readme"))
        from extract_snippet import snippet
        readme = os.path.join(os.environ["MIRDANE_SOURCE"], "README.md")
        script = snippet(readme, "daemon/mqtt.sh")
        with open(readme) as text:
            shown = text.read().split("The watching shell then shows")[1].split("```")[1]
        shown = [line for line in shown.splitlines()[1:] if line]
        broker = Broker()
        try:
            observer = Client(broker, "mirdane/#")
            daemon = start_bridge(broker, "bench1", "0:1,1:1")
            wait_published(observer, "bench1")
            mark = observer.mark()
            result = subprocess.run(["sh", "-e", "-c", script.replace("-p 1883", f"-p {broker.port}")],
                                    capture_output=True, text=True, timeout=BOUND)
            self.assertEqual(result.returncode, 0, result.stderr)

            def lines():
                return [f"{m.topic} {m.text}" for m in observer.received(mark)
                        if m.topic.startswith("mirdane/")]
            wait_until(lambda: len(lines()) >= len(shown), f"{len(shown)} messages: {lines()}")
            observer.sync()
            # Boards work side by side and the broker passes on each message as it comes, so
            # only each topic's own order is certain (the README says so).
            self.assertEqual(sorted(lines()), sorted(shown))
            for topic in {line.split()[0] for line in shown}:
                self.assertEqual([line for line in lines() if line.split()[0] == topic],
                                 [line for line in shown if line.split()[0] == topic], topic)
            pulse = [line for line in lines() if line.startswith("mirdane/bench1/0_1/2/state")]
            self.assertEqual(pulse, ["mirdane/bench1/0_1/2/state ON", "mirdane/bench1/0_1/2/state OFF"])
            self.assertEqual(daemon.stop(), 0)
            observer.close()
        finally:
            broker.close()


if __name__ == "__main__":
    unittest.main()
