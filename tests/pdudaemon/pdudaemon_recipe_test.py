#!/usr/bin/env python3
"""The lab power daemon recipe (docs/lab-power.md), run as written: Debian's pdudaemon on a free
loopback port, its local-command driver switching board 0:1 through `mirdane --simulate` (outputs
kept in a state file) and, in the second lab, through `mirdaned --simulate`; then the failures
the page says pdudaemon answers with success.

    pdudaemon_recipe_test.py PAGE BIN_DIR [unittest arguments]

BIN_DIR holds mirdane and mirdaned; it is put first on PATH, as an installed program would be.
"""
import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "readme"))
import extract_snippet  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from child_process import start_process  # noqa: E402

PDUDAEMON = "/usr/sbin/pdudaemon"
README_PDU_PORT = "16421"
README_MIRDANED = "127.0.0.1:8080"
SLOW_S = 15.0
ACCEPTED = "OK - accepted request"

README = None
BIN_DIR = None


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_listening(port, process, log):
    deadline = time.monotonic() + SLOW_S
    while True:
        if process.poll() is not None:
            raise AssertionError(f"exited with {process.returncode}:\n{log.read_text()}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            if time.monotonic() > deadline:
                raise AssertionError(f"nothing listens on port {port}:\n{log.read_text()}")
            time.sleep(0.05)


def get(url):
    """(status, body text) of a GET."""
    try:
        with urllib.request.urlopen(url, timeout=SLOW_S) as response:
            return response.status, response.read().decode().strip()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode().strip()


def stop(process):
    process.terminate()
    try:
        return process.wait(timeout=SLOW_S)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        return None


class Lab:
    """A folder with its own simulated-board state, environment, and the servers started in it."""

    def __init__(self, boards=None):
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="mirdane-pdu-"))
        self.environment = dict(os.environ)
        self.environment["PATH"] = str(BIN_DIR) + os.pathsep + self.environment["PATH"]
        self.environment["MIRDANE_SIM_STATE"] = str(self.folder / "sim-state")
        self.environment.pop("MIRDANE_SIM_BOARDS", None)
        if boards is not None:
            self.environment["MIRDANE_SIM_BOARDS"] = boards
        self.processes = []
        self.pdu_port = None
        self.daemon_port = None

    def start(self, name, arguments, port):
        log = self.folder / (name + ".log")
        process = start_process(arguments, stdin=subprocess.DEVNULL, stdout=open(log, "wb"),
                                stderr=subprocess.STDOUT, env=self.environment,
                                cwd=self.folder)
        self.processes.append(process)
        wait_listening(port, process, log)
        return process

    def start_mirdaned(self):
        self.daemon_port = free_port()
        return self.start("mirdaned", ["mirdaned", "--simulate", "--listen",
                                       f"127.0.0.1:{self.daemon_port}"], self.daemon_port)

    def configured(self, text):
        """The page's text with this lab's ports in place of the page's."""
        self.pdu_port = self.pdu_port or free_port()
        assert README_PDU_PORT in text, text
        text = text.replace(README_PDU_PORT, str(self.pdu_port))
        if self.daemon_port is not None:
            assert README_MIRDANED in text, text
            text = text.replace(README_MIRDANED, f"127.0.0.1:{self.daemon_port}")
        return text

    def start_pdudaemon(self, snippet_name):
        conf = self.folder / "pdudaemon.conf"
        conf.write_text(self.configured(extract_snippet.snippet(README, snippet_name)))
        return self.start("pdudaemon", [PDUDAEMON, "--conf", str(conf), "--loglevel", "DEBUG",
                                        "--logfile", str(self.folder / "pdudaemon-events.log")],
                          self.pdu_port)

    def pdudaemon_log(self):
        """Its own log, then its standard error, where the commands' messages go."""
        return "".join((self.folder / name).read_text(errors="replace")
                       for name in ("pdudaemon-events.log", "pdudaemon.log"))

    def run_snippet(self, snippet_name):
        script = self.configured(extract_snippet.snippet(README, snippet_name))
        done = subprocess.run(["sh", "-eu", "-c", script], env=self.environment,
                              capture_output=True, text=True, timeout=SLOW_S, cwd=self.folder)
        assert done.returncode == 0, (done.returncode, done.stdout, done.stderr)
        return done.stdout

    def request(self, action, port, hostname="relay-0-1"):
        return get(f"http://127.0.0.1:{self.pdu_port}/power/control/{action}"
                   f"?hostname={hostname}&port={port}")

    def daemon_states(self):
        status, body = get(f"http://127.0.0.1:{self.daemon_port}/api/v1/boards/0:1")
        assert status == 200, (status, body)
        return json.loads(body)["states"]

    def close(self):
        codes = [stop(process) for process in reversed(self.processes)]
        shutil.rmtree(self.folder, ignore_errors=True)
        return codes


def get_line(states):
    words = " ".join(f"{n}={'on' if on else 'off'}" for n, on in enumerate(states, start=1))
    return f"board 0:1 (5 outputs): {words}"


class MirdaneLabTest(unittest.TestCase):
    """pdudaemon runs `mirdane --simulate` per switch; the state file carries the outputs."""

    def setUp(self):
        self.lab = Lab()
        self.addCleanup(self.lab.close)
        self.lab.start_pdudaemon("pdudaemon/mirdane.conf")

    def states(self):
        done = subprocess.run(["mirdane", "--simulate", "get", "0:1"], env=self.lab.environment,
                              capture_output=True, text=True, timeout=SLOW_S)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.strip()

    def test_readme_switch_then_off_and_reboot(self):
        output = self.lab.run_snippet("pdudaemon/mirdane-switch.sh")
        self.assertEqual(output.splitlines(), [ACCEPTED, get_line([0, 0, 1, 0, 0])])
        # Answered once the command has run: the state is there without waiting.
        self.assertEqual(self.lab.request("on", 5), (200, ACCEPTED))
        self.assertEqual(self.states(), get_line([0, 0, 1, 0, 1]))
        self.assertEqual(self.lab.request("off", 3), (200, ACCEPTED))
        self.assertEqual(self.states(), get_line([0, 0, 0, 0, 1]))
        status, _ = get(f"http://127.0.0.1:{self.lab.pdu_port}/power/control/reboot"
                        "?hostname=relay-0-1&port=5&delay=1")
        self.assertEqual(status, 200)
        self.assertEqual(self.states(), get_line([0, 0, 0, 0, 1]))
        self.assertIn("(off 5)", self.lab.pdudaemon_log())

    def test_failures_answered_as_success(self):
        # Port 9 of a five-output board: mirdane refuses it, pdudaemon answers success.
        self.assertEqual(self.lab.request("on", 9), (200, ACCEPTED))
        self.assertEqual(self.states(), get_line([0, 0, 0, 0, 0]))
        self.assertIn("out of range", self.lab.pdudaemon_log())
        # Refused: a PDU it does not know, a port that is not a number.
        self.assertGreaterEqual(self.lab.request("on", 1, hostname="relay-9-9")[0], 400)
        self.assertGreaterEqual(self.lab.request("on", "1;true")[0], 400)
        self.assertEqual(self.states(), get_line([0, 0, 0, 0, 0]))


class MirdaneAbsentBoardTest(unittest.TestCase):
    """Board 0:1 not plugged in: mirdane fails, pdudaemon still answers success."""

    def test_absent_board_answered_as_success(self):
        lab = Lab(boards="1:1")
        self.addCleanup(lab.close)
        lab.start_pdudaemon("pdudaemon/mirdane.conf")
        self.assertEqual(lab.request("on", 3), (200, ACCEPTED))
        self.assertIn("0:1", lab.pdudaemon_log())
        done = subprocess.run(["mirdane", "--simulate", "get", "0:1"], env=lab.environment,
                              capture_output=True, text=True, timeout=SLOW_S)
        self.assertEqual(done.returncode, 1, done.stdout)


class MirdanedLabTest(unittest.TestCase):
    """pdudaemon runs one curl --fail per switch against mirdaned."""

    def setUp(self):
        self.lab = Lab()
        self.addCleanup(self.lab.close)
        self.daemon = self.lab.start_mirdaned()
        self.lab.start_pdudaemon("pdudaemon/mirdaned.conf")

    def test_readme_switch_then_off(self):
        output = self.lab.run_snippet("pdudaemon/mirdaned-switch.sh")
        lines = output.splitlines()
        self.assertEqual(lines[0], ACCEPTED)
        self.assertEqual(json.loads(lines[1])["states"], [0, 0, 1, 0, 0])
        self.assertEqual(self.lab.request("off", 3), (200, ACCEPTED))
        self.assertEqual(self.lab.daemon_states(), [0, 0, 0, 0, 0])

    def test_failures_answered_as_success(self):
        self.assertEqual(self.lab.request("on", 9), (200, ACCEPTED))
        self.assertEqual(self.lab.daemon_states(), [0, 0, 0, 0, 0])
        self.assertIn("curl: (22)", self.lab.pdudaemon_log())
        # mirdaned gone: the switch cannot have happened, and pdudaemon still says it did.
        self.assertEqual(stop(self.daemon), 0)
        self.assertEqual(self.lab.request("on", 2), (200, ACCEPTED))
        self.assertIn("curl: (7)", self.lab.pdudaemon_log())


class MirdanedAbsentBoardTest(unittest.TestCase):
    def test_absent_board_answered_as_success(self):
        lab = Lab(boards="1:1")
        self.addCleanup(lab.close)
        lab.start_mirdaned()
        lab.start_pdudaemon("pdudaemon/mirdaned.conf")
        self.assertEqual(lab.request("on", 3), (200, ACCEPTED))
        self.assertIn("curl: (22)", lab.pdudaemon_log())


def main():
    global README, BIN_DIR
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    README = pathlib.Path(sys.argv[1])
    BIN_DIR = pathlib.Path(sys.argv[2]).resolve()
    if not os.access(PDUDAEMON, os.X_OK):
        sys.exit(f"{PDUDAEMON} is missing: apt-get install pdudaemon")
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)


if __name__ == "__main__":
    main()
