"""Starting the built mirdaned on a loopback port the system picks, talking to it, stopping it.

The daemon is told to listen on port 0 and names the port it got in its first log line; every
test talks to 127.0.0.1 only. stop() checks that the daemon exited as it should and that no
sanitizer reported anything.

Every answer request() gets is checked against the API document (openapi.json): the status is
one the operation lists, the content type one it names for that status, and a JSON body valid
against that answer's schema. A daemon dies with the test process that started it, however that
process ends (killed by ctest's timeout too).
"""
import json
import os
import queue
import re
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from child_process import kill_if_running, start_process  # noqa: E402

DAEMON = os.environ["MIRDANED"]
BOUND = 20  # seconds any awaited event may take, however slow the build (sanitizers)
API_DOCUMENT = os.environ.get("MIRDANED_API_DOCUMENT") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "mirdaned", "openapi.json")

class ApiDocument:
    """openapi.json and the checks of an answer against it."""

    def __init__(self, path):
        with open(path) as file:
            self.document = json.load(file)
        # A placeholder stands for one non-empty path segment, as the daemon's routes take it.
        self.paths = [(re.compile("^" + "/".join("[^/]+" if part.startswith("{") else
                                                 re.escape(part)
                                                 for part in pattern.split("/")) + "$"),
                       pattern, operations)
                      for pattern, operations in self.document["paths"].items()]
        self.error_schema = self._resolved({"$ref": "#/components/schemas/Error"})
        # The refusals every operation lists: those a request gets before its route is looked up.
        self.before_routing = set.intersection(*[
            {int(status) for status in operation["responses"] if int(status) >= 400}
            for operations in self.document["paths"].values()
            for operation in operations.values()])

    def _resolved(self, node):
        """`node` with every $ref replaced by what it names, as JSON Schema: OpenAPI's
        `nullable` becomes a null type."""
        if isinstance(node, list):
            return [self._resolved(item) for item in node]
        if not isinstance(node, dict):
            return node
        if "$ref" in node:
            target = self.document
            for part in node["$ref"].lstrip("#/").split("/"):
                target = target[part]
            return self._resolved(target)
        resolved = {key: self._resolved(value) for key, value in node.items()
                    if key not in ("example", "examples", "nullable")}
        if node.get("nullable") and "type" in resolved:
            resolved["type"] = [resolved["type"], "null"]
        return resolved

    def check(self, method, target, status, headers, content, body_read=True):
        """Raises AssertionError unless the answer is one the document allows."""
        path = target.split("?", 1)[0]
        where = f"{method} {path} answered {status}"
        if method == "HEAD":  # answered as GET, without the body
            if content:
                raise AssertionError(f"{where}: a body on a HEAD answer: {content!r:.200}")
            body_read = False
        found = [(pattern, operations) for regex, pattern, operations in self.paths
                 if regex.match(path)]
        error_schema = self.error_schema
        if not found:  # a path not served: the body is an error all the same
            if body_read:
                self._validate(where, content, error_schema)
            return
        pattern, operations = found[0]
        operation = operations.get("get" if method == "HEAD" else method.lower())
        if operation is None and status != 405:
            # Refused before its route was looked up (its size, its form, its origin): with a
            # status every operation lists.
            if status not in self.before_routing:
                raise AssertionError(f"{where}: {method} is not an operation of {pattern}, "
                                     f"which is answered 405 (or one of "
                                     f"{sorted(self.before_routing)})")
            if body_read:
                self._validate(where, content, error_schema)
            return
        if operation is None:
            response = self._resolved({"$ref": "#/components/responses/MethodNotAllowed"})
        else:
            response = operation["responses"].get(str(status))
            if response is None:
                raise AssertionError(f"{where}: the document lists only "
                                     f"{', '.join(operation['responses'])} for it")
            response = self._resolved(response)
        for name, header in response.get("headers", {}).items():
            if header.get("required") and headers.get(name) is None:
                raise AssertionError(f"{where}: without the {name} header")
        if "Allow" in response.get("headers", {}):
            allowed = {word.strip() for word in headers["Allow"].split(",")} - {"HEAD"}
            if allowed != {m.upper() for m in operations}:
                raise AssertionError(f"{where}: Allow: {headers['Allow']}, the document has "
                                     f"{sorted(m.upper() for m in operations)}")
        media = response.get("content", {})
        content_type = headers.get("Content-Type")
        if media and content_type not in media:
            raise AssertionError(f"{where}: Content-Type {content_type!r}, the document names "
                                 f"{sorted(media)}")
        if media and body_read and "schema" in media[content_type]:
            self._validate(where, content, media[content_type]["schema"])

    @staticmethod
    def _validate(where, content, schema):
        try:
            import jsonschema
        except ImportError as error:
            raise AssertionError("answers are checked against the API document with "
                                 "python3-jsonschema, which this Python has not") from error
        error = jsonschema.exceptions.best_match(
            jsonschema.Draft7Validator(schema).iter_errors(content))
        if error is not None:
            at = "/".join(str(part) for part in error.absolute_path)
            raise AssertionError(f"{where}: the body does not match the document at "
                                 f"'{at}': {error.message}; body: {content!r:.300}")


_api_document = None


def api_document():
    global _api_document
    if _api_document is None:
        _api_document = ApiDocument(API_DOCUMENT)
    return _api_document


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
        # Never left running: not by a test that fails or is killed, nor by a start that does
        # not finish.
        self.process = start_process(
            [DAEMON, "--simulate", "--listen", "127.0.0.1:0", *arguments],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            env=env, text=True)
        self.lines = []
        self._lines = queue.Queue()
        self._reader = threading.Thread(target=self._read_log, daemon=True)
        self._reader.start()
        self.tls_context = tls_context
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
        """(status, headers, parsed JSON or text) of one request; errors are answers too. The
        answer is checked against the API document."""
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
        content = text
        if reply_headers.get_content_type() == "application/json" and method != "HEAD":
            try:
                content = json.loads(text)
            except ValueError as error:
                raise AssertionError(f"{method} {path} answered {status}: a body that is not "
                                     f"JSON ({error}): {text!r:.300}") from error
        api_document().check(method, path, status, reply_headers, content)
        return status, reply_headers, content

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
        kill_if_running(self.process)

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
        api_document().check("GET", "/api/v1/events", self.reply.status, self.reply.headers, None,
                             body_read=False)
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
