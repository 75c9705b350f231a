#!/usr/bin/env python3
"""mirdaned.exe under Wine with mirdane-sim.dll, on a free loopback port, driven over HTTP: the
boards, every kind of write read back, the error statuses with their messages, the event stream,
the rules of a build without TLS, the token, and Ctrl-C with a pulse running.

    mirdaned_wine_test.py WINE MIRDANED_EXE [unittest arguments]
"""
import http.client
import json
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import time
import unittest

WINE = None
MIRDANED = None
SLOW_S = 30.0  # Wine starts a program in a second or two; a loaded machine takes longer


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def run_refused(arguments):
    """(exit status, output) of a mirdaned.exe run expected to refuse its command line."""
    done = subprocess.run([WINE, MIRDANED] + arguments, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=SLOW_S,
                          cwd=pathlib.Path(MIRDANED).parent)
    return done.returncode, done.stdout + done.stderr


class Daemon:
    def __init__(self, boards=None, arguments=(), token=None):
        self.port = free_port()
        self.token = token
        self.folder = tempfile.TemporaryDirectory(prefix="mirdaned-wine-")
        command = [WINE, MIRDANED, "--simulate", "--listen", f"127.0.0.1:{self.port}"]
        command += list(arguments)
        environment = dict(os.environ)
        environment.pop("MIRDANE_SIM_BOARDS", None)
        environment.pop("MIRDANE_SIM_STATE", None)
        if boards is not None:
            environment["MIRDANE_SIM_BOARDS"] = boards
        self.log_path = pathlib.Path(self.folder.name) / "mirdaned.log"
        self.log_file = open(self.log_path, "wb")
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=self.log_file,
                                        stderr=subprocess.STDOUT, env=environment,
                                        cwd=pathlib.Path(MIRDANED).parent)
        deadline = time.monotonic() + SLOW_S
        while True:
            if self.process.poll() is not None:
                raise AssertionError(f"mirdaned.exe exited with {self.process.returncode}:\n"
                                     + self.log())
            try:
                if self.call("GET", "/api/v1/health")[0] == 200:
                    return
            except OSError:
                pass
            if time.monotonic() > deadline:
                self.process.kill()
                raise AssertionError("mirdaned.exe did not answer:\n" + self.log())
            time.sleep(0.1)

    def log(self):
        return self.log_path.read_text(errors="replace")

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=SLOW_S)

    def call(self, method, path, body=None, headers=None, token=True):
        """(status, decoded JSON or text) of one request on a connection of its own."""
        sent = dict(headers or {})
        if token and self.token is not None:
            sent["Authorization"] = "Bearer " + self.token
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        connection = self.connection()
        try:
            connection.request(method, path, body=body, headers=sent)
            response = connection.getresponse()
            text = response.read().decode()
            kind = response.getheader("Content-Type", "")
            return response.status, json.loads(text) if "json" in kind else text
        finally:
            connection.close()

    def ok(self, method, path, body=None):
        status, answer = self.call(method, path, body)
        assert status == 200, (method, path, status, answer)
        return answer

    def interrupt(self):
        """Ctrl-C (Wine turns SIGINT into the console's Ctrl-C event); the exit status."""
        self.process.send_signal(2)
        try:
            return self.process.wait(timeout=SLOW_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None

    def close(self):
        if self.process.poll() is None:
            self.interrupt()
        self.log_file.close()
        self.folder.cleanup()


class EventReader:
    """The event stream, read event by event with a bounded wait."""

    def __init__(self, daemon):
        self.connection = daemon.connection()
        headers = {"Accept": "text/event-stream"}
        if daemon.token is not None:
            headers["Authorization"] = "Bearer " + daemon.token
        self.connection.request("GET", "/api/v1/events", headers=headers)
        self.response = self.connection.getresponse()
        assert self.response.status == 200, self.response.status
        assert self.response.getheader("Content-Type").startswith("text/event-stream")

    def next_board(self):
        """The next event's data (heartbeats skipped)."""
        data = []
        while True:
            line = self.response.fp.readline().decode()
            if line == "":
                raise AssertionError("the event stream ended")
            line = line.rstrip("\r\n")
            if line == "" and data:
                return json.loads("\n".join(data))
            if line.startswith("data:"):
                data.append(line[5:].lstrip(" "))

    def close(self):
        self.connection.close()


class SimulatedBoardsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()

    def test_the_ten_boards(self):
        boards = self.daemon.ok("GET", "/api/v1/boards")["boards"]
        self.assertEqual([(b["address"], b["outputs"], b["status"]) for b in boards],
                         [(f"{s}:{n}", 5 if s == 0 else 9, "ok")
                          for s in (0, 1) for n in range(1, 6)])

    def test_every_write_answers_with_the_board_read_back(self):
        cases = [
            ("PUT", "/api/v1/boards/0:2/outputs/3", {"on": True}, [0, 0, 1, 0, 0]),
            ("POST", "/api/v1/boards/0:2/outputs/5/toggle", None, [0, 0, 1, 0, 1]),
            ("PUT", "/api/v1/boards/0:2/outputs", {"states": [1, 1, 0, 0, 0]}, [1, 1, 0, 0, 0]),
            ("POST", "/api/v1/boards/0:2/outputs/2/toggle", None, [1, 0, 0, 0, 0]),
            ("PUT", "/api/v1/boards/0:2/outputs/1", {"on": False}, [0, 0, 0, 0, 0]),
        ]
        for method, path, body, states in cases:
            with self.subTest(method=method, path=path):
                self.assertEqual(self.daemon.ok(method, path, body)["states"], states)
                self.assertEqual(self.daemon.ok("GET", "/api/v1/boards/0:2")["states"], states)

    def test_refusals_name_the_bad_value_and_change_nothing(self):
        before = self.daemon.ok("GET", "/api/v1/boards/1:2")["states"]
        cases = [
            ("PUT", "/api/v1/boards/1:2/outputs/10", '{"on": true}', 404, "no output 10"),
            ("GET", "/api/v1/boards/0:9", None, 404, "0:9"),
            ("PUT", "/api/v1/boards/1:2/outputs/1", '{"on": tru', 400, "malformed JSON"),
            ("POST", "/api/v1/boards/1:2/outputs/1/pulse", '{"ms": 0}', 400, "ms 0"),
            ("PUT", "/api/v1/boards/1:2/outputs", '{"states": [1, 0]}', 400, "9"),
            ("DELETE", "/api/v1/boards", None, 405, "DELETE"),
            ("PUT", "/api/v1/boards/1:2/outputs/1", " " * 5000, 413, "4096"),
        ]
        for method, path, body, status, named in cases:
            with self.subTest(method=method, path=path, status=status):
                got, answer = self.daemon.call(method, path, body)
                self.assertEqual(got, status, answer)
                self.assertIn(named, answer["error"]["message"])
        self.assertEqual(self.daemon.ok("GET", "/api/v1/boards/1:2")["states"], before)

    def test_event_stream_carries_each_change_and_the_pulse_ending(self):
        events = EventReader(self.daemon)
        try:
            snapshot = [events.next_board() for _ in range(10)]
            self.assertEqual(sorted(e["board"]["address"] for e in snapshot),
                             sorted(f"{s}:{n}" for s in (0, 1) for n in range(1, 6)))
            self.daemon.ok("POST", "/api/v1/boards/1:4/outputs/9/pulse", {"ms": 300})
            seen = []
            while not seen or seen[-1]["board"]["states"][8] != 0:
                event = events.next_board()
                if event["board"]["address"] == "1:4":
                    seen.append(event)
            self.assertEqual(seen[0]["board"]["states"][8], 1)
            self.assertEqual(seen[0]["board"]["pulsing"], [9])
            self.assertEqual(seen[-1]["board"]["pulsing"], [])
        finally:
            events.close()


class WindowsRulesTest(unittest.TestCase):
    def test_without_tls_only_loopback_or_a_token_with_insecure_http(self):
        cases = [
            (["--listen", "0.0.0.0:1"], "token-file"),
            (["--tls-cert", "c.pem", "--tls-key", "k.pem"], "without TLS"),
        ]
        for arguments, named in cases:
            with self.subTest(arguments=arguments):
                status, output = run_refused(["--simulate"] + arguments)
                self.assertEqual(status, 2, output)
                self.assertIn(named, output)

    def test_token_file(self):
        with tempfile.TemporaryDirectory() as folder:
            token_file = pathlib.Path(folder) / "token"
            token_file.write_text("wine-test-token-81d3\n")
            # A Linux path as Wine's Z: drive sees it.
            daemon = Daemon(arguments=["--token-file", "Z:" + str(token_file).replace("/", "\\")],
                            token="wine-test-token-81d3")
            try:
                self.assertEqual(daemon.call("GET", "/api/v1/boards", token=False)[0], 401)
                self.assertEqual(daemon.call("GET", "/api/v1/boards",
                                             headers={"Authorization": "Bearer wrong"},
                                             token=False)[0], 401)
                self.assertEqual(daemon.call("GET", "/api/v1/boards")[0], 200)
                self.assertNotIn("wine-test-token-81d3", daemon.log())
            finally:
                daemon.close()

    def test_absent_board_and_ctrl_c_with_a_pulse_running(self):
        daemon = Daemon(boards="0:1")
        try:
            status, answer = daemon.call("PUT", "/api/v1/boards/0:3/outputs/1", {"on": True})
            self.assertEqual((status, answer["error"]["code"]), (409, "board_absent"))
            self.assertEqual(daemon.ok("POST", "/api/v1/boards/0:1/outputs/4/pulse",
                                       {"ms": 600000})["pulsing"], [4])
            self.assertEqual(daemon.interrupt(), 0, daemon.log())
            self.assertIn("output 4 switched off", daemon.log())
        finally:
            daemon.close()


def main():
    global WINE, MIRDANED
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    WINE, MIRDANED = sys.argv[1], str(pathlib.Path(sys.argv[2]).resolve())
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)


if __name__ == "__main__":
    main()
