#!/usr/bin/env python3
"""mirdaned.exe from a folder (the unpacked zip) under Wine, in a Wine prefix of the test's own,
with the simulated DLL beside it: served from a prompt, and as a service of Wine's service
manager, registered with `sc create` as the README says, started, stopped (a pulse running is
switched off), started again when the service manager starts (a boot, as far as Wine has one),
and deleted.

    mirdaned_service_test.py WINE FOLDER [unittest arguments]
"""
import http.client
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from child_process import start_process  # noqa: E402

WINE = None
FOLDER = None
SLOW_S = 60.0  # Wine starts a program in a second or two; a loaded machine takes longer
PROGRAMS = ("mirdaned.exe", "mirdane.dll", "mirdane-sim.dll")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def windows_path(path):
    """A Linux path as Wine's Z: drive sees it."""
    return "Z:" + str(path).replace("/", "\\")


def get(port, path):
    """(status, body) of a GET on the daemon's port, or None if nothing answers there."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=SLOW_S)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.read().decode(errors="replace")
    except OSError:
        return None
    finally:
        connection.close()


def call(port, method, path, body):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=SLOW_S)
    try:
        connection.request(method, path, body=body, headers={"Content-Type": "application/json"})
        response = connection.getresponse()
        return response.status, response.read().decode(errors="replace")
    finally:
        connection.close()


def wait_until(what, check):
    deadline = time.monotonic() + SLOW_S
    while True:
        found = check()
        if found:
            return found
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {SLOW_S} s: {what}")
        time.sleep(0.2)


class WinePrefix:
    """A fresh Wine prefix in a temporary folder, with the programs copied into it (the service's
    log is written beside them), and a program that keeps Wine's session, and so its service
    manager, running: Wine ends the services when the last other program ends."""

    def __init__(self):
        self.folder = tempfile.TemporaryDirectory(prefix="mirdaned-service-")
        root = pathlib.Path(self.folder.name)
        self.programs = root / "mirdane programs"  # a space, as in "Program Files"
        self.programs.mkdir()
        for name in PROGRAMS:
            shutil.copy2(pathlib.Path(FOLDER) / name, self.programs / name)
        self.environment = dict(os.environ)
        for name in ("MIRDANE_SIM_BOARDS", "MIRDANE_SIM_STATE", "DISPLAY", "WAYLAND_DISPLAY"):
            self.environment.pop(name, None)
        self.environment.update(WINEPREFIX=str(root / "prefix"), WINEDEBUG="-all",
                                WINEDLLOVERRIDES="mscoree,mshtml=;setupapi=b")
        self.session = None
        self.server = pathlib.Path(WINE).with_name("wineserver64")
        if not self.server.exists():
            self.server = pathlib.Path(WINE).with_name("wineserver")
        self.run(["wineboot", "--init"])
        # Until the prefix's first session has ended: a program started while it ends can find
        # the service manager on its way out, and wait on it.
        self.wait_for_the_server()
        self.start_session()

    def run(self, arguments):
        """(exit status, output) of a Windows program in this prefix."""
        # Into a file, not a pipe: the first program of a session starts Wine's service manager,
        # which inherits its output and keeps a pipe open long after the program has ended.
        with tempfile.TemporaryFile() as output:
            done = subprocess.run([WINE] + arguments, stdin=subprocess.DEVNULL, stdout=output,
                                  stderr=subprocess.STDOUT, timeout=SLOW_S, env=self.environment)
            output.seek(0)
            return done.returncode, output.read().decode(errors="replace").replace("\r", "")

    def sc(self, *arguments):
        return self.run(["sc"] + list(arguments))

    def start_session(self):
        # cmd waits on its input until the test closes it.
        self.session = start_process([WINE, "cmd"], stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env=self.environment)

    def end_session(self):
        """Ends every Windows program of the prefix, the service manager with them."""
        if self.session is not None:
            self.session.stdin.close()
            try:
                self.session.wait(timeout=SLOW_S)
            except subprocess.TimeoutExpired:
                self.session.kill()
                self.session.wait()
            self.session = None
        subprocess.run([str(self.server), "-k"], env=self.environment, capture_output=True,
                       timeout=SLOW_S)
        self.wait_for_the_server()

    def wait_for_the_server(self):
        subprocess.run([str(self.server), "-w"], env=self.environment, capture_output=True,
                       timeout=SLOW_S)

    def log(self):
        path = self.programs / "mirdaned.log"
        return path.read_text(errors="replace").replace("\r", "") if path.exists() else ""

    def close(self):
        self.end_session()
        self.folder.cleanup()


def state_of(prefix, name):
    """(state, Windows exit code, the service's own exit code) from `sc query`."""
    status, output = prefix.sc("query", name)
    found = re.search(r"STATE\s*:\s*\d+\s+(\w+).*WIN32_EXIT_CODE\s*:\s*(\d+).*"
                      r"SERVICE_EXIT_CODE\s*:\s*(\d+)", output, re.S)
    if status != 0 or not found:
        raise AssertionError(f"sc query {name}: exit status {status}\n{output}")
    return found.group(1), int(found.group(2)), int(found.group(3))


class MirdanedServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = WinePrefix()

    @classmethod
    def tearDownClass(cls):
        cls.prefix.close()

    def create(self, name, arguments, start="auto"):
        # As the README has it: the program's path quoted inside binPath.
        binary = windows_path(self.prefix.programs / "mirdaned.exe")
        status, output = self.prefix.sc("create", name, "binPath=", f'"{binary}" {arguments}',
                                        "start=", start)
        self.assertEqual(status, 0, output)
        self.addCleanup(self.prefix.sc, "delete", name)

    def wait_for(self, name, wanted):
        """The service's state, exit code and own exit code once it is in state wanted."""
        def reached():
            found = state_of(self.prefix, name)
            return found if found[0] == wanted else None
        return wait_until(f"{name} {wanted}", reached)

    def stop_and_wait(self, name):
        status, output = self.prefix.sc("stop", name)
        self.assertEqual(status, 0, output)
        return self.wait_for(name, "STOPPED")

    def test_served_from_a_prompt_on_the_simulated_dll(self):
        port = free_port()
        process = start_process([WINE, str(self.prefix.programs / "mirdaned.exe"), "--simulate",
                                 "--listen", f"127.0.0.1:{port}"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, env=self.prefix.environment)
        try:
            status, panel = wait_until("the panel served", lambda: get(port, "/"))
            self.assertEqual(status, 200)
            self.assertIn("<html", panel.lower())
            status, boards = get(port, "/api/v1/boards")
            self.assertEqual(status, 200)
            self.assertIn('"1:5"', boards)
        finally:
            process.send_signal(2)  # Ctrl-C
            process.wait(timeout=SLOW_S)

    def test_from_a_prompt_service_is_refused(self):
        status, output = self.prefix.run([str(self.prefix.programs / "mirdaned.exe"), "--service",
                                          "--simulate"])
        self.assertEqual(status, 2, output)
        self.assertIn("--service is for the service control manager", output)

    def test_service_started_stopped_started_at_boot_and_deleted(self):
        port = free_port()
        self.create("mirdaned", f"--service --simulate --listen 127.0.0.1:{port}")
        self.assertEqual(state_of(self.prefix, "mirdaned")[0], "STOPPED")
        # A log grown past its limit is moved aside at the start.
        old_log = "x" * 1023 + "\n"
        (self.prefix.programs / "mirdaned.log").write_text(old_log * (8 * 1024 + 1))

        status, output = self.prefix.sc("start", "mirdaned")
        self.assertEqual(status, 0, output)
        # Running is reported once it listens.
        self.wait_for("mirdaned", "RUNNING")
        status, panel = get(port, "/")
        self.assertEqual((status, "<html" in panel.lower()), (200, True), self.prefix.log())
        status, answer = call(port, "POST", "/api/v1/boards/0:1/outputs/4/pulse", '{"ms":600000}')
        self.assertEqual(status, 200, answer)
        status, answer = call(port, "PUT", "/api/v1/boards/1:2/outputs/9", '{"on":true}')
        self.assertEqual(status, 200, answer)

        self.assertEqual(self.stop_and_wait("mirdaned"), ("STOPPED", 0, 0), self.prefix.log())
        self.assertIsNone(get(port, "/api/v1/health"))
        log = self.prefix.log()
        self.assertNotIn(old_log, log)
        self.assertEqual((self.prefix.programs / "mirdaned.old.log").stat().st_size,
                         len(old_log) * (8 * 1024 + 1))
        for line in ("listening on http://127.0.0.1:", "asks the service to stop",
                     "output 4 switched off", "stopped; every board closed"):
            self.assertIn(line, log)
        # A switched output stays as it is: only pulses end with the daemon.
        self.assertNotIn("output 9 switched off", log)

        # The service manager starts it when it starts itself: the boot of Wine's session.
        self.prefix.end_session()
        self.prefix.start_session()
        self.wait_for("mirdaned", "RUNNING")
        self.assertEqual(get(port, "/api/v1/health")[0], 200)
        self.assertEqual(self.prefix.log().count("listening on"), 2, self.prefix.log())
        self.assertEqual(self.stop_and_wait("mirdaned")[0], "STOPPED")

        status, output = self.prefix.sc("delete", "mirdaned")
        self.assertEqual(status, 0, output)
        self.assertNotEqual(self.prefix.sc("query", "mirdaned")[0], 0)

    def test_a_daemon_that_cannot_start_reports_its_exit_status(self):
        self.create("mirdaned-wrong", "--service --simulate --listen 127.0.0.1:99999", "demand")
        status, output = self.prefix.sc("start", "mirdaned-wrong")
        # ERROR_SERVICE_SPECIFIC_ERROR, with the daemon's own exit status for a wrong option.
        self.assertEqual(self.wait_for("mirdaned-wrong", "STOPPED"), ("STOPPED", 1066, 2), output)
        self.assertIn("99999", self.prefix.log())


def main():
    global WINE, FOLDER
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    WINE, FOLDER = sys.argv[1], str(pathlib.Path(sys.argv[2]).resolve())
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)


if __name__ == "__main__":
    main()
