"""A daemon or broker a test started dies with the test, also when the test is killed (as
ctest's timeout does): a Python child starts one, the child is killed with SIGKILL, and the
daemon's process must be gone within a few seconds.

Run one class: python3 process_lifetime_test.py Daemon (or Broker, which needs mosquitto).
"""
import os
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

# What the killed test process runs: it starts the process and names its PID.
STARTS = {
    "daemon": "from daemon_process import Daemon\nstarted = Daemon().process\n",
    "broker": "from mqtt_broker import Broker\nstarted = Broker().process\n",
}


def running(pid):
    """Whether `pid` runs (a zombie that nobody reaped has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class LifetimeTest(unittest.TestCase):
    kind = None

    def test_killed_test_takes_it_along(self):
        script = (f"import sys, time\nsys.path.insert(0, {HERE!r})\n" + STARTS[self.kind] +
                  "print(started.pid, flush=True)\ntime.sleep(300)\n")
        test = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                                text=True)
        try:
            line = test.stdout.readline()
            self.assertTrue(line.strip().isdigit(), f"the child named no PID: {line!r}")
            pid = int(line)
            self.assertTrue(running(pid))
            test.send_signal(signal.SIGKILL)
            test.wait()
            deadline = time.monotonic() + 5
            while running(pid) and time.monotonic() < deadline:
                time.sleep(0.05)
            still = running(pid)
            if still:
                os.kill(pid, signal.SIGKILL)  # not left behind by this test either
            self.assertFalse(still, f"the {self.kind} (PID {pid}) outlived its killed test")
        finally:
            if test.poll() is None:
                test.kill()
                test.wait()


class Daemon(LifetimeTest):
    kind = "daemon"


class Broker(LifetimeTest):
    kind = "broker"


del LifetimeTest

if __name__ == "__main__":
    unittest.main()
