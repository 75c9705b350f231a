"""What mirdaned tells systemd: READY=1 once it listens, WATCHDOG=1 while its board service makes
progress, STOPPING=1 when it is told to stop.

Without systemd as the test's service manager the test plays its part: it binds the datagram
socket NOTIFY_SOCKET names in its temporary folder, asks for a watchdog with WATCHDOG_USEC (no
WATCHDOG_PID: the daemon is then the process watched) and reads what arrives. The boards are
stalled as StalledBoards in http_test.py stalls them, by holding the simulated library's lock on
its state file.
"""
import fcntl
import os
import re
import socket
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_process import BOUND, Daemon, wait_until  # noqa: E402

WATCHDOG = 1.0  # seconds: WATCHDOG_USEC, so a ping is due every half second
STUCK_AFTER = 10.0  # seconds a worker may spend in one library call (kWorkerStuckAfter)
# Longer than any library call takes while its waits are bounded (5.25 s the longest measured).
BOUNDED_STALL = 6.0


class Notifications(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        path = os.path.join(self.folder.name, "notify")
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(path)
        self.socket.settimeout(0.1)
        self.messages = []  # (time.monotonic(), message) in the order they came
        self.closing = False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.daemon = Daemon("--poll", "100ms", environment={
            "NOTIFY_SOCKET": path, "WATCHDOG_USEC": str(int(WATCHDOG * 1_000_000))})

    def tearDown(self):
        status = self.daemon.stop()
        self.closing = True
        self.reader.join(timeout=BOUND)
        self.socket.close()
        self.folder.cleanup()
        self.assertEqual(self.daemon.sanitizer_reports(), [])
        self.assertEqual(status, 0, self.daemon.lines)

    def _read(self):
        while not self.closing:
            try:
                message = self.socket.recv(4096).decode()
            except socket.timeout:
                continue
            self.messages.append((time.monotonic(), message))

    def pings(self, since=0.0):
        return [at for at, message in list(self.messages)
                if message == "WATCHDOG=1" and at >= since]

    def assert_pinged_on_time(self, pings):
        gaps = [later - earlier for earlier, later in zip(pings, pings[1:])]
        self.assertLess(max(gaps), WATCHDOG, gaps)

    def test_ready_once_listening_pings_and_stopping(self):
        wait_until(lambda: self.messages, "a first notification")
        first = self.messages[0][1].split("\n")
        # The port it names was chosen when the daemon began to listen: not known before.
        self.assertEqual(first, ["READY=1", f"STATUS=listening on http://127.0.0.1:"
                                            f"{self.daemon.port}"])
        with urllib.request.urlopen(self.daemon.base + "/api/v1/health", timeout=BOUND) as reply:
            self.assertEqual(reply.status, 200)
        wait_until(lambda: len(self.pings()) >= 6, "six watchdog pings")
        self.assert_pinged_on_time(self.pings())

        self.assertEqual(self.daemon.stop(), 0)
        wait_until(lambda: any(m.startswith("STOPPING=1\n") for _, m in list(self.messages)),
                   "STOPPING=1")
        stopping = next(i for i, (_, m) in enumerate(self.messages) if m.startswith("STOPPING=1"))
        self.assertEqual(self.messages[stopping][1],
                         "STOPPING=1\nSTATUS=finishing the requests in flight, then closing the "
                         "boards")
        self.assertNotIn("WATCHDOG=1", [m for _, m in self.messages[stopping:]])

    def test_pings_go_on_through_a_bounded_stall_and_stop_for_a_stuck_worker(self):
        self.assertEqual(self.daemon.json("GET", "/api/v1/boards/0:1")[0], 200)  # the file exists
        wait_until(lambda: len(self.pings()) >= 2, "watchdog pings")
        with open(self.daemon.state_file, "rb+") as state:
            fcntl.flock(state, fcntl.LOCK_EX)
            held = time.monotonic()
            try:
                # Every worker waits for the lock within a poll (0.1 s) from now; the io loop does
                # not need it.
                time.sleep(BOUNDED_STALL)
                self.assert_pinged_on_time(self.pings(since=held - WATCHDOG) +
                                           [time.monotonic()])
                # Past STUCK_AFTER, plus a poll and a ping's interval: no more pings.
                quiet_from = held + STUCK_AFTER + 0.1 + WATCHDOG / 2 + 0.5
                time.sleep(max(0.0, quiet_from + 2 * WATCHDOG - time.monotonic()))
                self.assertEqual(self.pings(since=quiet_from), [], self.daemon.lines)
                # The line names the workers stuck when it was written: on a loaded machine
                # they reach the lock at different moments, so any of the boards may come first.
                line = self.daemon.wait_for_log(r"no progress for", seen_before=True)
                self.assertRegex(line, r"mirdaned: board [01]:[1-5](, board [01]:[1-5])*: no "
                                       r"progress for 10 s \(a call to the library that does not "
                                       r"return\): the watchdog is no longer pinged")
                self.assertTrue([m for _, m in list(self.messages)
                                 if re.match(r"STATUS=board [01]:[1-5]", m)], self.messages)
            finally:
                fcntl.flock(state, fcntl.LOCK_UN)
        released = time.monotonic()
        wait_until(lambda: self.pings(since=released), "a ping once the workers go on")
        self.daemon.wait_for_log(r"progress again: the watchdog is pinged", seen_before=True)


class AnotherProcessWatched(unittest.TestCase):
    """WATCHDOG_PID naming another process: that one is watched, this one only says ready."""

    def test_no_pings(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "notify")
            with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as receiver:
                receiver.bind(path)
                receiver.settimeout(BOUND)
                daemon = Daemon(environment={"NOTIFY_SOCKET": path, "WATCHDOG_USEC": "200000",
                                             "WATCHDOG_PID": str(os.getpid())})
                try:
                    self.assertTrue(receiver.recv(4096).decode().startswith("READY=1\n"))
                    receiver.settimeout(1.0)  # five watchdog intervals
                    with self.assertRaises(socket.timeout):
                        receiver.recv(4096)
                finally:
                    self.assertEqual(daemon.stop(), 0)
                self.assertEqual(daemon.sanitizer_reports(), [])


if __name__ == "__main__":
    unittest.main()
