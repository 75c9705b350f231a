#!/usr/bin/env python3
"""What is Windows' own in mirdaned.exe, under Wine with mirdane-sim.dll on a free loopback port:
the rules of a build without TLS, a token file named by a Windows path, a board that is not
there, and Ctrl-C with a pulse running. The daemon's own HTTP tests run under Wine beside these.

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

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from child_process import start_process  # noqa: E402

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
        self.process = start_process(command, stdin=subprocess.DEVNULL,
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
