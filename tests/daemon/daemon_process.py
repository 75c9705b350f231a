"""Starting the built mirdaned on a loopback port the system picks, talking to it, stopping it.

The daemon is told to listen on port 0 and names the port it got in its first log line; every
test talks to 127.0.0.1 only. stop() checks that the daemon exited as it should and that no
sanitizer reported anything.
"""
import atexit
import json
import os
import queue
import re
import signal
import ssl
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request

DAEMON = os.environ["MIRDANED"]
BOUND = 20  # seconds any awaited event may take, however slow the build (sanitizers)


class Daemon:
    def __init__(self, *arguments, environment=None, tls_context=None):
        env = dict(os.environ)
        env.pop("JOURNAL_STREAM", None)  # unless a test sets it
        # The simulated boards' states in a file of this daemon's own, which `mirdane --simulate`
        # can share (state_file), instead of the user's, which tests running beside it share.
        self._folder = tempfile.TemporaryDirectory()
        self.state_file = os.path.join(self._folder.name, "sim-state")
        env["MIRDANE_SIM_STATE"] = self.state_file
        env.update(environment or {})
        self.process = subprocess.Popen(
            [DAEMON, "--simulate", "--listen", "127.0.0.1:0", *arguments],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            env=env, text=True)
        self.lines = []
        self._lines = queue.Queue()
        self._reader = threading.Thread(target=self._read_log, daemon=True)
        self._reader.start()
        self.tls_context = tls_context
        # Never left running: not by a test that fails, nor by a start that does not finish.
        atexit.register(self._kill_if_running)
        try:
            line = self.wait_for_log(r"listening on (https?)://127\.0\.0\.1:(\d+)")
        except BaseException:
            self._kill_if_running()
            raise
        match = re.search(r"listening on (https?)://127\.0\.0\.1:(\d+)", line)
        self.scheme, self.port = match.group(1), int(match.group(2))
        self.base = f"{self.scheme}://127.0.0.1:{self.port}"

    def _read_log(self):
        for line in self.process.stderr:
            self.lines.append(line.rstrip("\n"))
            self._lines.put(line.rstrip("\n"))
        self._lines.put(None)

    def wait_for_log(self, pattern, seen_before=False):
        """The first log line (from now on, or any when seen_before) matching `pattern`."""
        if seen_before:
            for line in list(self.lines):
                if re.search(pattern, line):
                    return line
        deadline = time.monotonic() + BOUND
        while time.monotonic() < deadline:
            try:
                line = self._lines.get(timeout=deadline - time.monotonic())
            except queue.Empty:
                break
            if line is None:
                raise AssertionError(f"mirdaned ended before logging {pattern!r}: {self.lines}")
            if re.search(pattern, line):
                return line
        raise AssertionError(f"mirdaned did not log {pattern!r}: {self.lines}")

    def request(self, method, path, body=None, headers=None, raw=None):
        """(status, headers, parsed JSON or text) of one request; errors are answers too."""
        data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers=headers or {})
        if data is not None and "Content-Type" not in (headers or {}):
            request.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(request, timeout=BOUND, context=self.tls_context) as reply:
                status, reply_headers, content = reply.status, reply.headers, reply.read()
        except urllib.error.HTTPError as error:
            status, reply_headers, content = error.code, error.headers, error.read()
        text = content.decode()
        if reply_headers.get_content_type() == "application/json":
            return status, reply_headers, json.loads(text)
        return status, reply_headers, text

    def json(self, method, path, body=None, headers=None):
        status, _, content = self.request(method, path, body, headers)
        return status, content

    def metric(self, name, headers=None):
        """The value of one sample line of /metrics, e.g. 'mirdaned_http_connections'."""
        status, _, text = self.request("GET", "/metrics", headers=headers)
        assert status == 200, text
        for line in text.splitlines():
            if line.startswith(name + " "):
                return float(line.split()[-1])
        return 0.0

    def _kill_if_running(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def stop(self, signal_number=signal.SIGTERM):
        """Sends the signal and waits for the exit; returns the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal_number)
        try:
            status = self.process.wait(timeout=BOUND)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError(f"mirdaned did not stop: {self.lines}")
        self._reader.join(timeout=BOUND)
        return status

    def mirdane(self, *words):
        """`mirdane --simulate WORDS` on this daemon's simulated boards: (exit status, output)."""
        result = subprocess.run([os.path.join(os.path.dirname(DAEMON), "mirdane"), "--simulate",
                                 *words], capture_output=True, text=True, timeout=BOUND,
                                env={**os.environ, "MIRDANE_SIM_STATE": self.state_file})
        return result.returncode, result.stdout

    def sanitizer_reports(self):
        return [line for line in self.lines
                if "Sanitizer" in line or "runtime error:" in line]


def wait_until(condition, what):
    """Polls `condition` until it holds, at most BOUND seconds."""
    deadline = time.monotonic() + BOUND
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.02)
    raise AssertionError(f"never happened: {what}")


class EventStream:
    """The daemon's event stream read on a thread: `events` fills with (event, data) pairs and
    `comments` with comment lines (the heartbeat)."""

    def __init__(self, daemon, headers=None):
        request = urllib.request.Request(daemon.base + "/api/v1/events", headers=headers or {})
        self.reply = urllib.request.urlopen(request, timeout=BOUND, context=daemon.tls_context)
        self.events = []
        self.comments = []
        self.ended = False
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        name, data = None, None
        try:
            for raw in self.reply:
                line = raw.decode().rstrip("\n")
                if line.startswith(":"):
                    self.comments.append(line)
                elif line.startswith("event: "):
                    name = line[len("event: "):]
                elif line.startswith("data: "):
                    data = json.loads(line[len("data: "):])
                elif line == "" and name is not None:
                    self.events.append((name, data))
                    name, data = None, None
        except (OSError, ValueError, AttributeError):  # closed under the reader
            pass
        self.ended = True

    def wait_for(self, condition, what):
        wait_until(lambda: any(condition(data) for _, data in list(self.events)), what)

    def close(self):
        self.reply.close()
