"""mirdaned on the simulated boards, driven over HTTP by Python's urllib and by curl.

Run one class: python3 http_test.py Routes (ctest runs each class as a test of its own).
"""
import base64
import fcntl
import hashlib
import http.client
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_process import BOUND, DAEMON, Daemon, EventStream, wait_until  # noqa: E402

API_DOCUMENT = os.environ["MIRDANED_API_DOCUMENT"]
ALL_BOARDS = ["0:1", "0:2", "0:3", "0:4", "0:5", "1:1", "1:2", "1:3", "1:4", "1:5"]
METHODS = ["GET", "PUT", "POST", "DELETE", "PATCH", "OPTIONS"]


class DaemonTest(unittest.TestCase):
    """Starts one daemon per test with the class's arguments (and its configuration file, when
    it has one); its stop is checked too."""
    arguments = ()
    environment = None
    config = None  # the text of a configuration file, written to a folder of the test's own

    def setUp(self):
        arguments = self.arguments
        self.folder = tempfile.TemporaryDirectory()
        if self.config is not None:
            path = os.path.join(self.folder.name, "mirdaned.toml")
            with open(path, "w") as file:
                file.write(self.config)
            arguments = ("--config", path, *arguments)
        self.daemon = Daemon(*arguments, environment=self.environment)

    def tearDown(self):
        status = self.daemon.stop()
        self.folder.cleanup()
        self.assertEqual(self.daemon.sanitizer_reports(), [])
        self.assertEqual(status, 0, self.daemon.lines)

    def curl(self, *arguments):
        """curl's exit status, body and HTTP status (appended by -w)."""
        result = subprocess.run(["curl", "-sS", "-w", "\n%{http_code}", *arguments],
                                capture_output=True, text=True, timeout=BOUND)
        body, _, code = result.stdout.rpartition("\n")
        return result.returncode, body, int(code or 0)

    def board(self, address):
        status, board = self.daemon.json("GET", f"/api/v1/boards/{address}")
        self.assertEqual(status, 200, board)
        return board


class Routes(DaemonTest):
    # A name, so that the routes by name are served too.
    config = '[boards."0:3".outputs.2]\nname = "lamp"\n'

    def test_boards_are_listed_with_their_outputs(self):
        status, listing = self.daemon.json("GET", "/api/v1/boards")
        self.assertEqual(status, 200)
        self.assertEqual([b["address"] for b in listing["boards"]], ALL_BOARDS)
        for board in listing["boards"]:
            outputs = 5 if board["series"] == 0 else 9
            self.assertEqual(board["outputs"], outputs)
            self.assertEqual(board["states"], [0] * outputs)
            self.assertEqual((board["status"], board["last_error"], board["pulsing"]),
                             ("ok", None, []))

    def test_every_write_answers_with_the_board_read_back(self):
        cases = [  # method, path, body, states of that board afterwards
            ("PUT", "/api/v1/boards/0:1/outputs/3", {"on": True}, [0, 0, 1, 0, 0]),
            ("PUT", "/api/v1/boards/0:1/outputs/3", {"on": False}, [0, 0, 0, 0, 0]),
            ("PUT", "/api/v1/boards/1:2/outputs", {"states": [1, 0, 1, 0, 1, 0, 1, 0, 1]},
             [1, 0, 1, 0, 1, 0, 1, 0, 1]),
            ("PUT", "/api/v1/boards/1:2/outputs", {"states": [False, True] + [False] * 7},
             [0, 1, 0, 0, 0, 0, 0, 0, 0]),
            ("POST", "/api/v1/boards/0:5/outputs/5/toggle", None, [0, 0, 0, 0, 1]),
            ("POST", "/api/v1/boards/0:5/outputs/5/toggle", None, [0, 0, 0, 0, 0]),
            ("POST", "/api/v1/boards/1:5/outputs/9/pulse", {"ms": 3600000},
             [0, 0, 0, 0, 0, 0, 0, 0, 1]),
        ]
        for method, path, body, states in cases:
            with self.subTest(method=method, path=path, body=body):
                status, board = self.daemon.json(method, path, body)
                self.assertEqual(status, 200, board)
                self.assertEqual(board["states"], states)
                self.assertEqual(self.board(board["address"])["states"], states)
        self.assertEqual(self.board("1:5")["pulsing"], [9])
        # Untouched boards stay off.
        self.assertEqual(self.board("0:2")["states"], [0] * 5)

    def test_curl_switches_and_reads(self):
        code, body, status = self.curl("-X", "PUT", "-H", "Content-Type: application/json",
                                       "-d", '{"on": true}',
                                       self.daemon.base + "/api/v1/boards/0:4/outputs/2")
        self.assertEqual((code, status), (0, 200), body)
        self.assertEqual(json.loads(body)["states"], [0, 1, 0, 0, 0])
        code, body, status = self.curl("--fail", self.daemon.base + "/api/v1/boards/0:4")
        self.assertEqual((code, status, json.loads(body)["states"]), (0, 200, [0, 1, 0, 0, 0]))
        # --fail turns an error status into curl's exit status 22, as a script wants.
        code, body, status = self.curl("--fail", "-X", "POST",
                                       self.daemon.base + "/api/v1/boards/0:4/outputs/6/toggle")
        self.assertEqual((code, status), (22, 404))

    def test_the_poll_sees_what_another_program_switched(self):
        stream = EventStream(self.daemon)
        self.assertEqual(self.daemon.mirdane("set", "0:3", "4", "on")[0], 0)
        stream.wait_for(lambda e: e["cause"] == "poll" and e["board"]["address"] == "0:3" and
                        e["board"]["states"] == [0, 0, 0, 1, 0], "the change, seen by the poll")
        self.assertEqual(self.board("0:3")["states"], [0, 0, 0, 1, 0])
        stream.close()

    def test_a_pulse_ends_by_itself(self):
        stream = EventStream(self.daemon)
        status, board = self.daemon.json("POST", "/api/v1/boards/0:2/outputs/1/pulse", {"ms": 100})
        self.assertEqual((status, board["states"], board["pulsing"]), (200, [1, 0, 0, 0, 0], [1]))
        stream.wait_for(lambda e: e["cause"] == "pulse" and e["board"]["address"] == "0:2" and
                        e["board"]["states"] == [0] * 5, "the pulse's end as an event")
        self.assertEqual(self.board("0:2")["states"], [0] * 5)
        stream.close()

    def test_panel_health_and_document(self):
        status, headers, page = self.daemon.request("GET", "/")
        self.assertEqual((status, headers.get_content_type()), (200, "text/html"))
        self.assertIn("<html", page)
        status, health = self.daemon.json("GET", "/api/v1/health")
        self.assertEqual((status, health), (200, {"status": "ok", "boards_listed": 10,
                                                  "boards_present": 10, "advice": None}))
        status, document = self.daemon.json("GET", "/api/v1/openapi.json")
        with open(API_DOCUMENT) as file:
            self.assertEqual((status, document), (200, json.load(file)))

    def test_the_documented_routes_are_the_served_ones(self):
        """Each documented operation answers 200; every other method answers 405 naming them."""
        with open(API_DOCUMENT) as file:
            document = json.load(file)
        examples = {"/api/v1/boards/{address}/outputs": {"states": [0, 0, 0, 0, 0]},
                    "/api/v1/boards/{address}/outputs/{output}": {"on": True},
                    "/api/v1/boards/{address}/outputs/{output}/pulse": {"ms": 1000},
                    "/api/v1/outputs/{name}": {"on": True},
                    "/api/v1/outputs/{name}/pulse": {"ms": 1000}}
        for pattern, operations in document["paths"].items():
            path = (pattern.replace("{address}", "0:3").replace("{output}", "2")
                    .replace("{name}", "lamp"))
            documented = sorted(method.upper() for method in operations)
            if "GET" in documented:
                documented = sorted(documented + ["HEAD"])  # HEAD goes with every GET
            for method in METHODS + ["HEAD"]:
                with self.subTest(method=method, path=path):
                    if path == "/api/v1/events" and method == "GET":
                        EventStream(self.daemon).close()
                        continue
                    if method == "HEAD":
                        status, headers = head(self.daemon.port, path)
                    else:
                        status, headers, _ = self.daemon.request(
                            method, path, examples.get(pattern) if method != "GET" else None)
                    if method in documented:
                        self.assertEqual(status, 200)
                    else:
                        self.assertEqual(status, 405)
                        self.assertEqual(sorted(headers["Allow"].split(", ")), documented)

    def test_metrics_count_requests_exchanges_and_boards(self):
        before = self.daemon.metric('mirdaned_http_requests_total{route="/api/v1/boards/'
                                    '{address}/outputs/{output}",method="PUT",status="200"}')
        self.daemon.json("PUT", "/api/v1/boards/0:1/outputs/1", {"on": True})
        self.daemon.json("PUT", "/api/v1/boards/0:1/outputs/1", {"on": "yes"})
        status, headers, text = self.daemon.request("GET", "/metrics")
        self.assertEqual((status, headers.get_content_type()), (200, "text/plain"))
        samples = dict(line.rsplit(" ", 1) for line in text.splitlines()
                       if line and not line.startswith("#"))
        route = 'route="/api/v1/boards/{address}/outputs/{output}",method="PUT"'
        self.assertEqual(float(samples['mirdaned_http_requests_total{' + route +
                                       ',status="200"}']), before + 1)
        self.assertEqual(float(samples['mirdaned_http_requests_total{' + route +
                                       ',status="400"}']), 1)
        self.assertEqual(samples["mirdaned_boards_present"], "10")
        self.assertGreater(float(samples['mirdaned_board_exchanges_total{board="0:1"}']), 0)
        self.assertEqual(samples['mirdaned_board_exchange_failures_total{board="0:1"}'], "0")
        count = float(samples["mirdaned_board_exchange_seconds_count"])
        self.assertEqual(float(samples['mirdaned_board_exchange_seconds_bucket{le="+Inf"}']), count)
        self.assertEqual(count, sum(float(samples[f'mirdaned_board_exchanges_total{{board="{b}"}}'])
                                    for b in ALL_BOARDS))


class Errors(DaemonTest):
    # Board 0:3 is not connected.
    environment = {"MIRDANE_SIM_BOARDS": "0:1,0:2,0:4,0:5,1:1,1:2,1:3,1:4,1:5"}

    def test_every_refusal_has_its_status_code_and_message(self):
        cases = [  # method, path, raw body, status, code, message
            ("PUT", "/api/v1/boards/0:1/outputs/1", b'{"on": tru', 400, "malformed_json",
             "malformed JSON: parse error at line 1, column 11"),
            ("PUT", "/api/v1/boards/0:1/outputs/1", b"", 400, "malformed_json",
             "the body is empty; send a JSON object"),
            ("PUT", "/api/v1/boards/0:1/outputs/1", b"[true]", 400, "malformed_json",
             "the body must be a JSON object, not array"),
            ("PUT", "/api/v1/boards/0:1/outputs/1", b'{"on": 1e400}', 400, "malformed_json",
             "malformed JSON: number overflow parsing '1e400'"),
            ("PUT", "/api/v1/boards/0:1/outputs/1", b'{"on": 2}', 400, "invalid_value",
             "on is 2; a state is ON or OFF (any case), true or false, 1 or 0"),
            ("PUT", "/api/v1/boards/0:1/outputs/1", b'{"on": "toggle"}', 400, "invalid_value",
             'on is "toggle"; a state is ON or OFF (any case), true or false, 1 or 0'),
            ("PUT", "/api/v1/boards/0:1/outputs/1", b'{"of": true}', 400, "invalid_value",
             'on is missing: send {"on": true} or {"on": false}'),
            ("PUT", "/api/v1/boards/0:1/outputs", b'{"states": [1, 0]}', 400, "invalid_value",
             "states has 2 values; board 0:1 has 5 outputs"),
            ("PUT", "/api/v1/boards/1:1/outputs", b'{"states": [0,0,0,0,0,0,0,0,5]}', 400,
             "invalid_value",
             "states[8] is 5; a state is ON or OFF (any case), true or false, 1 or 0"),
            ("PUT", "/api/v1/boards/0:1/outputs", b'{"states": "10101"}', 400, "invalid_value",
             'states is "10101"; it must be an array of 0 and 1, one per output'),
            ("POST", "/api/v1/boards/0:1/outputs/1/pulse", b'{"ms": 0}', 400, "invalid_value",
             "ms 0 is out of range (1 to 3600000)"),
            ("POST", "/api/v1/boards/0:1/outputs/1/pulse", b'{"ms": 3600001}', 400,
             "invalid_value", "ms 3600001 is out of range (1 to 3600000)"),
            ("POST", "/api/v1/boards/0:1/outputs/1/pulse", b'{"ms": 0.5}', 400, "invalid_value",
             "ms is 0.5; it must be a whole number (1 to 3600000)"),
            ("GET", "/api/v1/boards/2:1", None, 404, "no_such_board",
             "no board 2:1: series 2 is out of range (0 = five-output, 1 = nine-output)"),
            ("GET", "/api/v1/boards/0:6", None, 404, "no_such_board",
             "no board 0:6: board number 6 is out of range (1-5)"),
            ("GET", "/api/v1/boards/0:0", None, 404, "no_such_board",
             "no board 0:0: board number 0 is out of range (1-5)"),
            ("POST", "/api/v1/boards/0:0/outputs/1/toggle", None, 404, "no_such_board",
             "no board 0:0: board number 0 is out of range (1-5)"),
            ("GET", "/api/v1/boards/relay", None, 404, "no_such_board",
             "no board relay: 'relay' is not a board address (SERIES:BOARD, e.g. 0:1)"),
            ("PUT", "/api/v1/boards/0:1/outputs/6", b'{"on": true}', 404, "no_such_output",
             "board 0:1 has no output 6 (outputs 1 to 5)"),
            ("POST", "/api/v1/boards/1:1/outputs/10/toggle", None, 404, "no_such_output",
             "board 1:1 has no output 10 (outputs 1 to 9)"),
            ("POST", "/api/v1/boards/1:1/outputs/x/toggle", None, 404, "no_such_output",
             "board 1:1 has no output 'x' (outputs 1 to 9)"),
            ("GET", "/api/v1/relays", None, 404, "not_found", "no such path: /api/v1/relays"),
            ("DELETE", "/api/v1/boards/0:1", None, 405, "method_not_allowed",
             "method DELETE is not allowed on /api/v1/boards/0:1 (allowed: GET, HEAD)"),
            ("GET", "/api/v1/boards/0:3", None, 409, "board_absent",
             "board 0:3 is absent (it does not open)"),
            ("PUT", "/api/v1/boards/0:3/outputs/1", b'{"on": true}', 409, "board_absent",
             "board 0:3 is absent (it does not open)"),
            ("PUT", "/api/v1/boards/0:1/outputs/1", b'{"on": true, "pad": "' + b"x" * 4100 +
             b'"}', 413, "body_too_large", "the body is over 4096 bytes"),
        ]
        self.daemon.json("PUT", "/api/v1/boards/0:1/outputs", {"states": [0, 1, 0, 1, 0]})
        self.daemon.json("PUT", "/api/v1/boards/1:1/outputs", {"states": [1] * 9})
        for method, path, raw, status, code, message in cases:
            with self.subTest(path=path, body=raw[:40] if raw else raw):
                got, headers, body = self.daemon.request(method, path, raw=raw)
                self.assertEqual(got, status, body)
                self.assertEqual(body["error"]["code"], code)
                self.assertTrue(body["error"]["message"].startswith(message), body)
                # A refused request changes nothing.
                self.assertEqual(self.board("0:1")["states"], [0, 1, 0, 1, 0])
                self.assertEqual(self.board("1:1")["states"], [1] * 9)
        # The absent board is not listed and not counted.
        status, listing = self.daemon.json("GET", "/api/v1/boards")
        self.assertNotIn("0:3", [b["address"] for b in listing["boards"]])
        self.assertEqual(self.daemon.json("GET", "/api/v1/health")[1]["boards_present"], 9)

    def test_metrics_count_absent_and_silent_boards(self):
        # No poll meets the boards first: each request below is the first to find its board so.
        daemon = Daemon("--poll", "24h", environment=self.environment)
        try:
            sample = ('mirdaned_http_requests_total{route="/api/v1/boards/{address}",'
                      'method="GET",status="%d"}')
            for _ in range(3):
                self.assertEqual(daemon.json("GET", "/api/v1/boards/0:3")[0], 409)
            # A state file that is not the simulator's: the open boards stop answering (503),
            # and are absent after that (409).
            with open(daemon.state_file, "w") as file:
                file.write("not a state file\n")
            for address, status, code in [("0:1", 503, "board_not_answering"),
                                          ("0:2", 503, "board_not_answering"),
                                          ("0:1", 409, "board_absent")]:
                got, body = daemon.json("GET", f"/api/v1/boards/{address}")
                self.assertEqual((got, body["error"]["code"]), (status, code))
            self.assertEqual((daemon.metric(sample % 409), daemon.metric(sample % 503)), (4, 2))
        finally:
            self.assertEqual(daemon.stop(), 0, daemon.lines)

    def test_a_body_of_exactly_the_limit_is_taken(self):
        body = b'{"on": true}'
        body += b" " * (4096 - len(body))
        status, headers, board = self.daemon.request("PUT", "/api/v1/boards/0:2/outputs/2",
                                                     raw=body)
        self.assertEqual((status, board["states"]), (200, [0, 1, 0, 0, 0]))

    def test_oversized_headers_are_refused(self):
        for headers, message in [({f"X-Field-{i}": "1" for i in range(80)},
                                  "the request has over 64 header fields"),
                                 ({"X-Long": "y" * 9000},
                                  "the request's header is over 8192 bytes")]:
            with self.subTest(message=message):
                status, _, body = self.daemon.request("GET", "/api/v1/boards", headers=headers)
                self.assertEqual((status, body["error"]["code"], body["error"]["message"]),
                                 (431, "headers_too_large", message))
        # Fields in a chunked body's trailer count too.
        trailer = b"".join(b"X-Trailer-%d: 1\r\n" % i for i in range(80))
        replies = answers(exchange(self.daemon.port,
                                   b"PUT /api/v1/boards/0:2/outputs/1 HTTP/1.1\r\n"
                                   b"Host: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   b'c\r\n{"on": true}\r\n0\r\n' + trailer + b"\r\n"))
        self.assertEqual([status for status, _, _ in replies], [431])
        self.assertEqual(self.board("0:2")["states"], [0] * 5)

    def test_malformed_http_is_refused(self):
        with socket.create_connection(("127.0.0.1", self.daemon.port), timeout=BOUND) as client:
            client.sendall(b"GET /api/v1/boards HTTP/1.1\r\nHost: x\r\nContent-Length: zz\r\n\r\n")
            reply = receive_all(client)
        self.assertTrue(reply.startswith(b"HTTP/1.1 400 "), reply)
        self.assertIn(b'"malformed_request"', reply)


def raw_exchange(port, data):
    """Everything the daemon sends back for the bytes `data`, until it closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=BOUND) as client:
        client.sendall(data)
        return receive_all(client)


def parse_answer(raw, head=False):
    """(status, headers by lower-case name, body, the bytes after it) of the first answer in
    `raw`; an answer to HEAD has no body whatever its Content-Length says."""
    header, _, rest = raw.partition(b"\r\n\r\n")
    lines = header.decode("ascii").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = 0 if head else int(headers.get("content-length", len(rest)))
    return int(lines[0].split(" ")[1]), headers, rest[:length], rest[length:]


def head(port, path):
    """Status and headers of HEAD `path`, read by http.client, which knows that it has no body."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=BOUND)
    try:
        connection.request("HEAD", path)
        reply = connection.getresponse()
        return reply.status, reply.headers
    finally:
        connection.close()


def request_bytes(method, path, body=None, host=b"127.0.0.1", extra=b""):
    data = (method + b" " + path + b" HTTP/1.1\r\nHost: " + host + b"\r\nConnection: close\r\n" +
            extra)
    if body is not None:
        data += b"Content-Type: application/json\r\nContent-Length: %d\r\n" % len(body)
    return data + b"\r\n" + (body or b"")


def receive_all(client):
    chunks = []
    while True:
        try:
            chunk = client.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def exchange(port, data):
    """All the daemon sends back on a new connection given `data`, until it closes it."""
    with socket.create_connection(("127.0.0.1", port), timeout=BOUND) as client:
        client.sendall(data)
        return receive_all(client)


def answers(reply):
    """The HTTP answers in `reply`, in order: (status, lower-cased fields, body) each."""
    found = []
    while reply:
        head, _, rest = reply.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        fields = {name.strip().lower(): value.strip()
                  for name, _, value in (line.partition(":") for line in lines[1:])}
        length = int(fields.get("content-length", 0))
        found.append((int(lines[0].split()[1]), fields, rest[:length]))
        reply = rest[length:]
    return found


def process_fds(pid):
    return [int(name) for name in os.listdir(f"/proc/{pid}/fd")]


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open(f"/proc/{pid}/stat") as file:
        fields = file.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Framing(DaemonTest):
    """What the daemon makes of a request before the API sees it: its header, its framing, its
    bytes."""

    def states(self):
        return self.board("0:1")["states"]

    def test_bytes_that_are_not_utf8_get_an_answer_and_the_daemon_serves_on(self):
        body = b'{"on": "\xff"}'
        cases = [
            b"GET /\xff HTTP/1.1\r\nHost: 127.0.0.1\r\n",
            b"GET /api/v1/boards/%c3 HTTP/1.1\r\nHost: 127.0.0.1\r\n",
            b"GET /api/v1/boards/\xc3\xc3 HTTP/1.1\r\nHost: 127.0.0.1\r\n",
            b"POST /api/v1/boards/0:1/outputs/%ff/toggle HTTP/1.1\r\nHost: 127.0.0.1\r\n",
            b"GET /api/v1/boards HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://\xff\r\n",
            b"GET /api/v1/boards HTTP/1.1\r\nHost: \xfe\xff\r\n",
            b"G\xffT /api/v1/boards HTTP/1.1\r\nHost: 127.0.0.1\r\n",
            b"PUT /api/v1/boards/0:1/outputs/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            b"Content-Type: application/json\r\nContent-Length: " + str(len(body)).encode() +
            b"\r\nConnection: close\r\n\r\n" + body,
        ]
        for request in cases:
            with self.subTest(request=request):
                if not request.endswith(body):
                    request += b"Connection: close\r\n\r\n"
                replies = answers(exchange(self.daemon.port, request))
                self.assertEqual(len(replies), 1, replies)
                status, fields, content = replies[0]
                self.assertIn(status, (400, 403, 404, 500), content)
                self.assertEqual(fields["content-type"], "application/json")
                self.assertIn("code", json.loads(content.decode())["error"])
                self.assertEqual(self.daemon.json("GET", "/api/v1/health")[0], 200)
        self.assertEqual(self.states(), [0] * 5)

    def test_a_body_framed_other_than_by_chunks_alone_is_refused(self):
        """A request whose body a proxy in front may frame otherwise than the daemon is refused
        and its connection closed: neither it nor the request hidden in its body runs."""
        inner = (b"PUT /api/v1/boards/0:1/outputs/4 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 b"Content-Type: application/json\r\nContent-Length: 12\r\n"
                 b"Connection: close\r\n\r\n{\"on\": true}")
        cases = [  # HTTP version, the framing fields
            (b"1.1", b"Transfer-Encoding: chunked, identity\r\n"),
            (b"1.1", b"Transfer-Encoding: identity\r\n"),
            (b"1.1", b"Transfer-Encoding: gzip, chunked\r\n"),
            (b"1.1", b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
            (b"1.1", b"Transfer-Encoding: \xffchunked\r\n"),
            (b"1.1", b"Transfer-Encoding: identity\r\nContent-Length: 0\r\n"),
            (b"1.1", b"Content-Length: 0\r\nTransfer-Encoding: chunked\r\n"),
            (b"1.0", b"Transfer-Encoding: chunked\r\n"),
        ]
        for version, framing in cases:
            with self.subTest(version=version, framing=framing):
                reply = exchange(self.daemon.port,
                                 b"POST /api/v1/boards/0:1/outputs/1/toggle HTTP/" + version +
                                 b"\r\nHost: 127.0.0.1\r\n" + framing + b"\r\n" + inner)
                replies = answers(reply)
                self.assertEqual([status for status, _, _ in replies], [400], reply)
                self.assertEqual(json.loads(replies[0][2])["error"]["code"], "malformed_request")
                self.assertEqual(self.states(), [0] * 5)
        # "chunked" alone, in any case and with spaces around, frames the body.
        chunked = exchange(self.daemon.port,
                           b"PUT /api/v1/boards/0:1/outputs/2 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           b"Content-Type: application/json\r\nTransfer-Encoding:  Chunked \r\n"
                           b"Connection: close\r\n\r\n5\r\n{\"on\"\r\n7\r\n: true}\r\n0\r\n\r\n")
        self.assertEqual([status for status, _, _ in answers(chunked)], [200], chunked)
        self.assertEqual(self.states(), [0, 1, 0, 0, 0])

    def test_expect_100_continue_is_answered_before_the_body_is_sent(self):
        head = (b"PUT /api/v1/boards/0:1/outputs/3 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                b"Content-Type: application/json\r\nConnection: close\r\n")
        with socket.create_connection(("127.0.0.1", self.daemon.port), timeout=BOUND) as client:
            client.sendall(head + b"Content-Length: 12\r\nExpect: 100-Continue\r\n\r\n")
            interim = b""
            while not interim.endswith(b"\r\n\r\n"):
                chunk = client.recv(1)
                self.assertNotEqual(chunk, b"", f"closed after {interim!r}, with no 100 Continue")
                interim += chunk
            self.assertEqual(interim, b"HTTP/1.1 100 Continue\r\n\r\n")
            client.sendall(b'{"on": true}')
            replies = answers(receive_all(client))
        self.assertEqual([status for status, _, _ in replies], [200])
        self.assertEqual(json.loads(replies[0][2])["states"], [0, 0, 1, 0, 0])
        # No interim answer where the header is refused, nor for an expectation other than
        # 100-continue, whose body is not taken.
        cases = [  # fields, status, code
            (b"Content-Length: 5000\r\nExpect: 100-continue\r\n", 413, "body_too_large"),
            (b"Content-Length: 12\r\nExpect: 100-continue, x\r\n", 417, "expectation_failed"),
            (b"Content-Length: 12\r\nExpect: \xff\r\n", 417, "expectation_failed"),
        ]
        for fields, status, code in cases:
            with self.subTest(fields=fields):
                replies = answers(exchange(self.daemon.port,
                                           head + fields + b"\r\n" + b'{"on": false}'))
                self.assertEqual([got for got, _, _ in replies], [status])
                self.assertEqual(json.loads(replies[0][2])["error"]["code"], code)
                self.assertEqual(self.states(), [0, 0, 1, 0, 0])

    def test_http_1_1_needs_one_host(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        token_file = os.path.join(folder.name, "token")
        with open(token_file, "w") as file:
            file.write("host-test-token\n")
        # With a token any Host is served, so only the rule about the field itself refuses.
        daemon = Daemon("--token-file", token_file)

        def stop():
            self.assertEqual(daemon.stop(), 0, daemon.lines)
            self.assertEqual(daemon.sanitizer_reports(), [])
        self.addCleanup(stop)
        token = b"Authorization: Bearer host-test-token\r\nConnection: close\r\n"
        cases = [  # request line and fields, status
            (b"GET /api/v1/boards/0:1 HTTP/1.1\r\n", 400),
            (b"GET /api/v1/boards/0:1 HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n", 400),
            (b"GET /api/v1/boards/0:1 HTTP/1.0\r\nHost: a\r\nHost: b\r\n", 400),
            (b"GET /api/v1/boards/0:1 HTTP/1.0\r\n", 200),
            (b"GET /api/v1/boards/0:1 HTTP/1.1\r\nHost: relays.example\r\n", 200),
        ]
        for start, status in cases:
            with self.subTest(request=start):
                replies = answers(exchange(daemon.port, start + token + b"\r\n"))
                self.assertEqual([got for got, _, _ in replies], [status], replies)
                if status == 400:
                    self.assertEqual(json.loads(replies[0][2])["error"]["code"],
                                     "malformed_request")


class Connections(unittest.TestCase):
    """Connections are held from their accept, at most --max-connections of them, whatever the
    clients send or do not send."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.clients = []

    def tearDown(self):
        for client in self.clients:
            client.close()

    def start(self, *arguments, tls_context=None):
        daemon = Daemon(*arguments, tls_context=tls_context)

        def stop():
            self.assertEqual(daemon.stop(), 0, daemon.lines)
            self.assertEqual(daemon.sanitizer_reports(), [])
        self.addCleanup(stop)
        return daemon

    def connect(self, daemon, count):
        opened = [socket.create_connection(("127.0.0.1", daemon.port), timeout=BOUND)
                  for _ in range(count)]
        self.clients += opened
        return opened

    def test_connections_beyond_the_limit_are_closed_at_once(self):
        certificate, key = make_certificate(self.folder.name)
        for tls in (False, True):
            with self.subTest(tls=tls):
                extra = ("--tls-cert", certificate, "--tls-key", key) if tls else ()
                context = ssl.create_default_context(cafile=certificate) if tls else None
                # Idle clients would be held for a minute; no poll opens the boards' state file
                # while descriptors are counted.
                daemon = self.start("--max-connections", "4", "--client-timeout", "60s",
                                    "--poll", "1h", *extra, tls_context=context)
                held = len(process_fds(daemon.process.pid))
                idle = self.connect(daemon, 4)
                wait_until(lambda: len(process_fds(daemon.process.pid)) == held + 4,
                           "the four idle connections accepted")
                # Each one beyond the limit is closed at once, before any TLS handshake; a plain
                # one is told why.
                for client in self.connect(daemon, 40):
                    reply = receive_all(client)
                    if tls:
                        self.assertEqual(reply, b"")
                    else:
                        self.assertEqual([status for status, _, _ in answers(reply)], [503])
                    client.close()
                wait_until(lambda: len(process_fds(daemon.process.pid)) == held + 4,
                           "only the four idle connections held")
                # The log is read on a thread of its own: the line may still be on its way.
                daemon.wait_for_log("refusing connections: 4 are open", seen_before=True)
                self.assertEqual(len([line for line in daemon.lines
                                      if "refusing connections: 4 are open" in line]), 1,
                                 daemon.lines)
                for client in idle:
                    client.close()
                wait_until(lambda: daemon.request("GET", "/api/v1/health")[0] == 200,
                           "served again once the idle clients left")
                # Only the connection that asks is open.
                wait_until(lambda: daemon.metric("mirdaned_http_connections") == 1,
                           "the idle connections closed")

    def test_a_full_descriptor_table_does_not_spin_the_accept_loop(self):
        import resource
        with open(os.environ["MIRDANED"], "rb") as program:
            if b"__ubsan_handle_dynamic_type_cache_miss" in program.read():
                self.skipTest("UBSan's vptr check probes memory through a pipe, which fails with "
                              "no descriptor free, and reports every object as invalid")
        daemon = self.start("--max-connections", "1000", "--client-timeout", "60s",
                            "--poll", "1h")
        # Room for a few connections more than the daemon holds now.
        limit = max(process_fds(daemon.process.pid)) + 6
        resource.prlimit(daemon.process.pid, resource.RLIMIT_NOFILE, (limit, limit))
        flood = self.connect(daemon, 60)
        wait_until(lambda: max(process_fds(daemon.process.pid)) == limit - 1,
                   "the descriptor table full")
        before = cpu_seconds(daemon.process.pid)
        time.sleep(2)
        self.assertLess(cpu_seconds(daemon.process.pid) - before, 0.5)
        for client in flood:
            client.close()
        wait_until(lambda: daemon.request("GET", "/api/v1/health")[0] == 200,
                   "served again once the flood left")
        self.assertEqual(len([line for line in daemon.lines
                              if "cannot accept connections: Too many open files" in line]), 1,
                         daemon.lines)


class Events(DaemonTest):
    # Streams outlive the client timeout: it bounds each write, not the stream.
    arguments = ("--heartbeat", "100ms", "--client-timeout", "250ms")

    def test_changes_reach_every_stream_and_gone_clients_are_dropped(self):
        first, second = EventStream(self.daemon), EventStream(self.daemon)
        for stream in (first, second):
            wait_until(lambda: len(stream.events) >= 10, "a snapshot of every board")
            self.assertEqual([(name, data["cause"], data["board"]["address"])
                              for name, data in stream.events[:10]],
                             [("board", "snapshot", address) for address in ALL_BOARDS])
        for stream in (first, second):
            wait_until(lambda: len(stream.comments) >= 5, "heartbeats past the client timeout")
        self.daemon.json("PUT", "/api/v1/boards/1:3/outputs/7", {"on": True})
        for stream in (first, second):
            stream.wait_for(lambda e: e["cause"] == "api" and e["board"]["address"] == "1:3" and
                            e["board"]["states"] == [0, 0, 0, 0, 0, 0, 1, 0, 0], "the switch")
            self.assertEqual(set(stream.comments), {": heartbeat"})
        wait_until(lambda: self.daemon.metric("mirdaned_event_subscribers") == 2, "two streams")
        first.close()
        wait_until(lambda: self.daemon.metric("mirdaned_event_subscribers") == 1,
                   "the closed stream dropped")
        self.daemon.json("POST", "/api/v1/boards/1:3/outputs/7/toggle")
        second.wait_for(lambda e: e["board"]["address"] == "1:3" and e["board"]["states"][6] == 0,
                        "the toggle, after the other client left")
        second.close()

    def test_a_burst_reaches_every_stream_change_by_change(self):
        streams = [EventStream(self.daemon) for _ in range(4)]
        for stream in streams:
            wait_until(lambda: len(stream.events) >= 10, "a snapshot of every board")
        writes = 200  # per board, each a change: output 1 on, off, on, ...

        def write(address):
            for i in range(writes):
                status, reply = self.daemon.json("PUT", f"/api/v1/boards/{address}/outputs/1",
                                                 {"on": i % 2 == 0})
                self.assertEqual(status, 200, reply)
        writers = [threading.Thread(target=write, args=(a,)) for a in ("0:2", "1:3")]
        for writer in writers:
            writer.start()
        for writer in writers:
            writer.join()
        expected = [1 - i % 2 for i in range(writes)]
        for number, stream in enumerate(streams):
            def changes(address):
                return [data["board"]["states"][0] for _, data in list(stream.events)
                        if data["cause"] == "api" and data["board"]["address"] == address]
            wait_until(lambda: len(changes("0:2")) + len(changes("1:3")) >= 2 * writes,
                       f"every change on stream {number}")
            self.assertEqual(changes("0:2"), expected, f"stream {number}")
            self.assertEqual(changes("1:3"), expected, f"stream {number}")
            stream.close()


class Hostile(DaemonTest):
    """Bytes no client should send, in every place an answer quotes them: each request is answered
    with valid JSON that shows what was sent, and the daemon serves on."""

    def answer(self, data):
        status, headers, body, _ = parse_answer(raw_exchange(self.daemon.port, data))
        error = json.loads(body.decode("utf-8"))["error"]  # strict UTF-8, valid JSON
        self.assertEqual(headers["content-type"], "application/json")
        # Shown by the daemon itself, not left to a replacement character.
        self.assertFalse(re.search("[\x00-\x1f\x7f-\x9f\ufffd]", error["message"]), error)
        return status, error

    def test_bytes_that_are_not_text_are_answered(self):
        get, put, post = b"GET", b"PUT", b"POST"
        cases = [  # method, path, body, Host, other header lines, status, code
            (get, b"/\xff", None, b"127.0.0.1", b"", 404, "not_found"),
            (get, b"/api/v1/\xc3\x28", None, b"127.0.0.1", b"", 404, "not_found"),
            (get, b"/api/v1/boards/%c3", None, b"127.0.0.1", b"", 404, "no_such_board"),
            (get, b"/api/v1/boards/%ff", None, b"127.0.0.1", b"", 404, "no_such_board"),
            (get, b"/api/v1/boards/0:%c3", None, b"127.0.0.1", b"", 404, "no_such_board"),
            (get, b"/api/v1/boards/\xff:1", None, b"127.0.0.1", b"", 404, "no_such_board"),
            (get, b"/api/v1/boards/%ed%a0%80", None, b"127.0.0.1", b"", 404, "no_such_board"),
            (get, b"/api/v1/boards/%c2%85%00", None, b"127.0.0.1", b"", 404, "no_such_board"),
            (put, b"/api/v1/boards/%c3/outputs", b'{"states": [0]}', b"127.0.0.1", b"", 404,
             "no_such_board"),
            (put, b"/api/v1/boards/0:1/outputs/%c3", b'{"on": true}', b"127.0.0.1", b"", 404,
             "no_such_output"),
            (post, b"/api/v1/boards/0:1/outputs/%ff/toggle", None, b"127.0.0.1", b"", 404,
             "no_such_output"),
            (b"DELETE", b"/api/v1/boards/\xff", None, b"127.0.0.1", b"", 405,
             "method_not_allowed"),
            (b"G\xffT", b"/api/v1/boards", None, b"127.0.0.1", b"", 400, "malformed_request"),
            (get, b"/api/v1/boards", None, b"\xc3(", b"", 403, "forbidden_host"),
            (get, b"/api/v1/boards", None, b"\xf4\x90\x80\x80", b"", 403, "forbidden_host"),
            (get, b"/api/v1/boards", None, b"127.0.0.1", b"Origin: http://\xff\r\n", 403,
             "cross_origin"),
            (get, b"/api/v1/boards", None, b"127.0.0.1", b"Origin: http://\xc2\x85\r\n", 403,
             "cross_origin"),
            (put, b"/api/v1/boards/0:1/outputs/1", b'{"on": "\xff"}', b"127.0.0.1", b"", 400,
             "malformed_json"),
            (put, b"/api/v1/boards/0:1/outputs/1", b'{"\xc3": true}', b"127.0.0.1", b"", 400,
             "malformed_json"),
            (put, b"/api/v1/boards/0:1/outputs/1", b'{"on": "\xed\xa0\x80"}', b"127.0.0.1", b"",
             400, "malformed_json"),
            (put, b"/api/v1/boards/0:1/outputs/1", b'{"on": "\x01"}', b"127.0.0.1", b"", 400,
             "malformed_json"),
        ]
        for method, path, body, host, extra, status, code in cases:
            with self.subTest(method=method, path=path, body=body, host=host, extra=extra):
                got, error = self.answer(request_bytes(method, path, body, host, extra))
                self.assertEqual((got, error["code"]), (status, code), error)
                self.assertEqual(self.daemon.json("GET", "/api/v1/health")[0], 200)
        # What the message shows of a byte that is not text.
        self.assertEqual(self.answer(request_bytes(get, b"/api/v1/boards/%c3"))[1]["message"],
                         "no board \\xc3: '\\xc3' is not a board address (SERIES:BOARD, e.g. 0:1)")
        self.assertEqual(self.daemon.json("GET", "/api/v1/boards/0:1")[1]["states"], [0] * 5)

    def test_long_input_is_cut_in_messages(self):
        long = b"x" * 3000
        cases = [  # method, path, body, code
            (b"GET", b"/" + long, None, "not_found"),
            (b"GET", b"/api/v1/boards/" + long, None, "no_such_board"),
            (b"GET", b"/api/v1/boards/0:" + b"9" * 3000, None, "no_such_board"),
            (b"POST", b"/api/v1/boards/0:1/outputs/" + long + b"/toggle", None,
             "no_such_output"),
            (b"X" * 3000, b"/api/v1/boards", None, "method_not_allowed"),
            (b"PUT", b"/api/v1/boards/0:1/outputs/1", b'{"on": "' + long + b'"}',
             "invalid_value"),
            (b"PUT", b"/api/v1/boards/0:1/outputs/1", b'{"on": "' + long, "malformed_json"),
        ]
        for method, path, body, code in cases:
            with self.subTest(method=method[:10], path=path[:30], body=(body or b"")[:20]):
                status, error = self.answer(request_bytes(method, path, body))
                self.assertEqual(error["code"], code)
                self.assertLess(len(error["message"]), 500, error)
                self.assertIn("...", error["message"])

    def test_out_of_range_board_addresses_are_not_found(self):
        for address in ["0:0", "2:1", "0:6", "-1:1", "1:0", "0:18446744073709551617", "0:1:1"]:
            for method, path, body in [("GET", "", None), ("PUT", "/outputs/1", {"on": True}),
                                       ("POST", "/outputs/1/toggle", None)]:
                with self.subTest(address=address, method=method):
                    status, error = self.daemon.json(method, f"/api/v1/boards/{address}{path}",
                                                     body)
                    self.assertEqual((status, error["error"]["code"]), (404, "no_such_board"))
                    self.assertTrue(error["error"]["message"].startswith(f"no board {address}: "))
        self.assertEqual(self.daemon.json("GET", "/api/v1/health")[1]["boards_present"], 10)


class Head(DaemonTest):
    """HEAD on every GET route answers as GET does, without the body; no answer to HEAD has one."""
    environment = {"MIRDANE_SIM_BOARDS": "0:1,0:2"}
    get_paths = ["/", "/api/v1/health", "/api/v1/openapi.json", "/metrics", "/api/v1/boards",
                 "/api/v1/boards/0:1"]

    def head_then_get(self, path, headers=b""):
        """HEAD `path`, then GET it on the same connection: the GET's answer must follow the
        HEAD's header at once."""
        line = b" " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers
        raw = raw_exchange(self.daemon.port, b"HEAD" + line + b"\r\nGET" + line +
                           b"Connection: close\r\n\r\n")
        head = parse_answer(raw, head=True)
        self.assertTrue(head[3].startswith(b"HTTP/1.1 "), raw)
        get = parse_answer(head[3])
        self.assertEqual(get[3], b"")
        return head, get

    def test_head_answers_as_get_without_the_body(self):
        for path in self.get_paths:
            with self.subTest(path=path):
                (status, headers, _, _), (get_status, get_headers, get_body, _) = \
                    self.head_then_get(path)
                self.assertEqual((status, get_status), (200, 200))
                get_headers.pop("connection")
                if path != "/metrics":  # which counts the HEAD between the two
                    self.assertEqual(int(headers["content-length"]), len(get_body))
                    self.assertEqual(headers, get_headers)
                self.assertEqual(headers.keys(), get_headers.keys())

    def test_no_answer_to_head_has_a_body(self):
        cases = [  # path, header lines, status, Allow
            ("/nothing", b"", 404, None),
            ("/api/v1/boards/0:0", b"", 404, None),
            ("/api/v1/boards/0:1/outputs", b"", 405, "PUT"),
            ("/api/v1/boards/0:1/outputs/1/toggle", b"", 405, "POST"),
            ("/api/v1/boards", b"Origin: http://elsewhere.example\r\n", 403, None),
            ("/api/v1/boards/0:3", b"", 409, None),  # answered from the board's worker
        ]
        for path, headers, status, allow in cases:
            with self.subTest(path=path, headers=headers):
                (got, reply_headers, _, _), (get_status, _, get_body, _) = \
                    self.head_then_get(path, headers)
                self.assertEqual((got, get_status), (status, status))
                # The length of its own message (which names HEAD where GET's names GET).
                self.assertGreater(int(reply_headers["content-length"]), 0)
                self.assertEqual(reply_headers.get("allow"), allow)
        # Nor do the server's own refusals, made before any route is looked up.
        for extra, status in [(b"Expect: 200-ok\r\n", 417), (b"Transfer-Encoding: gzip\r\n", 400)]:
            with self.subTest(refusal=extra):
                raw = raw_exchange(self.daemon.port,
                                   request_bytes(b"HEAD", b"/api/v1/boards", extra=extra))
                got, _, _, rest = parse_answer(raw, head=True)
                self.assertEqual((got, rest), (status, b""))
        # The methods a GET path allows include HEAD.
        status, headers, _ = self.daemon.request("DELETE", "/api/v1/boards")
        self.assertEqual((status, headers["Allow"]), (405, "GET, HEAD"))
        # And with a token file, the refusal of HEAD without the token has none either.
        folder = tempfile.TemporaryDirectory()
        token_file = os.path.join(folder.name, "token")
        with open(token_file, "w") as file:
            file.write("head-token-51c2\n")
        guarded = Daemon("--token-file", token_file)
        try:
            raw = raw_exchange(guarded.port, request_bytes(b"HEAD", b"/api/v1/boards"))
            status, headers, _, rest = parse_answer(raw, head=True)
            self.assertEqual((status, headers["www-authenticate"], rest), (401, "Bearer", b""))
        finally:
            self.assertEqual(guarded.stop(), 0, guarded.lines)
            folder.cleanup()

    def test_head_on_the_event_stream_sends_its_header_only(self):
        raw = raw_exchange(self.daemon.port, b"HEAD /api/v1/events HTTP/1.1\r\n"
                                             b"Host: 127.0.0.1\r\n\r\n")
        status, headers, _, rest = parse_answer(raw, head=True)
        self.assertEqual((status, headers["content-type"], headers["connection"], rest),
                         (200, "text/event-stream", "close", b""))
        self.assertEqual(self.daemon.metric("mirdaned_event_subscribers"), 0)

    def test_http_client_keeps_its_connection_through_head(self):
        """Python's http.client, as Node's, reads no body after HEAD: bytes sent anyway would be
        read as the next answer."""
        connection = http.client.HTTPConnection("127.0.0.1", self.daemon.port, timeout=BOUND)
        for path in self.get_paths + ["/nothing", "/api/v1/boards/0:1/outputs"]:
            with self.subTest(path=path):
                connection.request("HEAD", path)
                reply = connection.getresponse()
                self.assertEqual(reply.read(), b"")
                self.assertIn(reply.status, (200, 404, 405))
                connection.request("GET", "/api/v1/health")
                reply = connection.getresponse()
                self.assertEqual((reply.status, json.loads(reply.read())["status"]), (200, "ok"))
        connection.close()


class AnswerHeaders(DaemonTest):
    """No site may frame a page of the daemon, and the panel runs its own script and style only."""

    def assert_guarded(self, headers):
        self.assertEqual(headers["X-Frame-Options"], "DENY")
        self.assertIn("frame-ancestors 'none'", headers["Content-Security-Policy"])
        self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
        self.assertEqual(headers["Referrer-Policy"], "no-referrer")

    def test_every_answer_forbids_framing(self):
        for method, path, body in [("GET", "/", None), ("GET", "/api/v1/health", None),
                                   ("GET", "/api/v1/openapi.json", None), ("GET", "/metrics", None),
                                   ("GET", "/api/v1/boards", None), ("GET", "/nothing", None),
                                   ("DELETE", "/api/v1/boards", None),
                                   ("PUT", "/api/v1/boards/0:1/outputs/1", {"on": True}),
                                   ("PUT", "/api/v1/boards/0:1/outputs/1", {"on": 1}),
                                   ("PUT", "/api/v1/boards/0:1/outputs/1", {"on": "x" * 5000})]:
            with self.subTest(method=method, path=path):
                self.assert_guarded(self.daemon.request(method, path, body)[1])
        # The event stream's header, read off the socket (the stream itself never ends).
        with socket.create_connection(("127.0.0.1", self.daemon.port), timeout=BOUND) as client:
            client.sendall(b"GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            received = b""
            while b"\r\n\r\n" not in received:
                chunk = client.recv(65536)
                self.assertTrue(chunk, received)
                received += chunk
        status, headers, _, _ = parse_answer(received, head=True)
        self.assertEqual((status, headers["content-type"]), (200, "text/event-stream"))
        self.assert_guarded({name.title(): value for name, value in headers.items()})

    def test_the_panel_runs_its_own_script_and_style_only(self):
        status, headers, page = self.daemon.request("GET", "/")
        self.assertEqual(status, 200)
        policy = {}
        for directive in headers["Content-Security-Policy"].split(";"):
            name, *values = directive.split()
            policy[name] = values

        def hashes(tag):
            bodies = re.findall(f"<{tag}>(.*?)</{tag}>", page, re.S)
            self.assertTrue(bodies)
            return ["'sha256-" + base64.b64encode(hashlib.sha256(body.encode()).digest()).decode()
                    + "'" for body in bodies]
        self.assertEqual(policy, {"default-src": ["'none'"], "script-src": hashes("script"),
                                  "style-src": hashes("style"), "connect-src": ["'self'"],
                                  "base-uri": ["'none'"], "form-action": ["'none'"],
                                  "frame-ancestors": ["'none'"]})
        self.assertNotIn("<img", page)  # else img-src is needed


class MetricLabels(DaemonTest):
    """What a client sends never becomes a label: made-up methods count as "other", unknown paths
    as "unmatched", so /metrics stays small however many such requests come."""

    def test_made_up_methods_and_paths_do_not_grow_the_metrics(self):
        per_connection, connections = 500, 4
        for connection in range(connections):
            requests = []
            for i in range(per_connection):
                method = b"M%d-%d" % (connection, i) + b"X" * 1000
                path = b"/api/v1/boards" if i % 2 else b"/made-up/%d/" % i + b"p" * 1000
                requests.append(method + b" " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            requests[-1] += b"Connection: close\r\n"
            raw = raw_exchange(self.daemon.port, b"\r\n".join(requests) + b"\r\n")
            self.assertEqual((raw.count(b"HTTP/1.1 404 "), raw.count(b"HTTP/1.1 405 ")),
                             (per_connection // 2, per_connection // 2))
        status, _, text = self.daemon.request("GET", "/metrics")
        self.assertEqual(status, 200)
        self.assertLess(len(text), 8192)
        self.assertLess(len(text.splitlines()), 80)
        samples = dict(line.rsplit(" ", 1) for line in text.splitlines()
                       if line and not line.startswith("#"))
        total = per_connection * connections // 2
        for status in (404, 405):
            self.assertEqual(samples['mirdaned_http_requests_total{route="unmatched",'
                                     f'method="other",status="{status}"}}'], str(total))
        methods = set(re.findall(r'method="([^"]*)"', text))
        self.assertLessEqual(methods, {"GET", "HEAD", "PUT", "POST", "DELETE", "PATCH",
                                       "OPTIONS", "TRACE", "CONNECT", "other"})


def make_certificate(folder):
    certificate, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", certificate], check=True, capture_output=True)
    return certificate, key


class Security(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.token_file = os.path.join(self.folder.name, "token")
        self.write_token("first-token-7f3a")
        self.daemons = []

    def tearDown(self):
        for daemon in self.daemons:
            self.assertEqual(daemon.stop(), 0, daemon.lines)
            self.assertEqual(daemon.sanitizer_reports(), [])
            # The token is never logged.
            self.assertFalse([line for line in daemon.lines if "token-7f3a" in line
                              or "second-secret" in line], daemon.lines)
        self.folder.cleanup()

    def write_token(self, token):
        with open(self.token_file, "w") as file:
            file.write(token + "\n")

    def start(self, *arguments, tls_context=None):
        daemon = Daemon(*arguments, tls_context=tls_context)
        self.daemons.append(daemon)
        return daemon

    def refusal(self, *arguments):
        """Exit status and standard error of a daemon that must refuse to start."""
        result = subprocess.run([os.environ["MIRDANED"], "--simulate", *arguments],
                                capture_output=True, text=True, timeout=BOUND)
        return result.returncode, result.stderr.strip()

    def test_the_token_is_required_and_compared(self):
        daemon = self.start("--token-file", self.token_file)
        cases = [  # headers, status, message
            ({}, 401, "this request needs the token: send the header Authorization: Bearer TOKEN"),
            ({"Authorization": "Bearer first-token-7f3"}, 401,
             "the token sent is not the one in mirdaned's token file"),
            ({"Authorization": "Bearer first-token-7f3ab"}, 401,
             "the token sent is not the one in mirdaned's token file"),
            ({"Authorization": "Basic first-token-7f3a"}, 401,
             "this request needs the token: send the header Authorization: Bearer TOKEN"),
            ({"Authorization": "Bearer first-token-7f3a"}, 200, None),
        ]
        for path, body in [("/api/v1/boards", None), ("/api/v1/boards/0:1", None),
                           ("/api/v1/boards/0:1/outputs/1", {"on": True}), ("/metrics", None)]:
            for headers, status, message in cases:
                with self.subTest(path=path, headers=headers):
                    method = "PUT" if body else "GET"
                    got, reply_headers, reply = daemon.request(method, path, body, headers)
                    self.assertEqual(got, status)
                    if message:
                        self.assertEqual(reply["error"]["message"], message)
                        self.assertEqual(reply_headers["WWW-Authenticate"], "Bearer")
        # Refused writes changed nothing; the accepted one did.
        good = {"Authorization": "Bearer first-token-7f3a"}
        self.assertEqual(daemon.json("GET", "/api/v1/boards/0:1", headers=good)[1]["states"],
                         [1, 0, 0, 0, 0])
        # The event stream needs it too; the panel, health and the document do not.
        self.assertEqual(daemon.request("GET", "/api/v1/events")[0], 401)
        for path in ["/", "/api/v1/health", "/api/v1/openapi.json"]:
            self.assertEqual(daemon.request("GET", path)[0], 200, path)
        daemon.wait_for_log("refused a request from 127.0.0.1: wrong token", seen_before=True)

    # Windows has no SIGHUP, so the run under Wine leaves this class out.
    def test_sighup_without_a_token_file_keeps_serving(self):
        daemon = self.start()
        daemon.process.send_signal(signal.SIGHUP)
        daemon.wait_for_log("SIGHUP: no token file to read")
        self.assertEqual(daemon.json("GET", "/api/v1/health")[0], 200)

    def test_sighup_reads_the_token_file_again(self):
        daemon = self.start("--token-file", self.token_file)
        old, new = ({"Authorization": "Bearer first-token-7f3a"},
                    {"Authorization": "Bearer second-secret"})
        self.assertEqual(daemon.request("GET", "/api/v1/boards", headers=old)[0], 200)
        self.write_token("second-secret")
        daemon.process.send_signal(signal.SIGHUP)
        daemon.wait_for_log("read the token file again")
        self.assertEqual(daemon.request("GET", "/api/v1/boards", headers=old)[0], 401)
        self.assertEqual(daemon.request("GET", "/api/v1/boards", headers=new)[0], 200)
        # A token file that went empty is refused; the token in use stays.
        self.write_token("")
        daemon.process.send_signal(signal.SIGHUP)
        daemon.wait_for_log("holds no token; the token in use is kept")
        self.assertEqual(daemon.request("GET", "/api/v1/boards", headers=new)[0], 200)

    def test_off_loopback_needs_a_token_and_tls(self):
        certificate, key = make_certificate(self.folder.name)
        # Every case is refused before anything listens.
        cases = [
            (["--listen", "0.0.0.0:0"],
             "--listen 0.0.0.0 is not a loopback address: a --token-file is required there"),
            (["--listen", "[::]:0", "--tls-cert", certificate, "--tls-key", key],
             "--listen :: is not a loopback address: a --token-file is required there"),
            (["--listen", "0.0.0.0:0", "--token-file", self.token_file],
             "--listen 0.0.0.0 is not a loopback address: TLS (--tls-cert and --tls-key) is "
             "required there, or --insecure-http behind a TLS reverse proxy"),
            (["--tls-cert", certificate], "--tls-cert and --tls-key go together"),
            (["--listen", "relays.example:80"],
             "--listen: 'relays.example' is not an IPv4 or IPv6 address"),
            (["--listen", "127.0.0.1:70000"], "--listen: port '70000' is out of range (0 to 65535)"),
            (["--poll", "0s"], "--poll 0s is out of range (1ms to 24h)"),
            (["--board-timeout", "soon"],
             "--board-timeout 'soon' is not a duration from 1ms to 24h"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                status, error = self.refusal(*arguments)
                self.assertEqual(status, 2)
                self.assertTrue(error.startswith("mirdaned: " + message), error)
        # No option takes the token itself, and what was typed for one is not echoed (it would
        # reach the journal).
        status, error = self.refusal("--token", "first-token-7f3a")
        self.assertEqual((status, error), (2, "mirdaned: unknown option --token (and 1 more "
                                              "argument not shown); see mirdaned --help"))
        # A certificate that will not load stops the start.
        status, error = self.refusal("--listen", "127.0.0.1:0", "--tls-cert", key, "--tls-key",
                                     key)
        self.assertEqual(status, 1)
        self.assertIn("cannot load the TLS certificate " + key, error)

    def test_tls_with_a_self_signed_certificate(self):
        certificate, key = make_certificate(self.folder.name)
        context = ssl.create_default_context(cafile=certificate)
        daemon = self.start("--tls-cert", certificate, "--tls-key", key, "--token-file",
                            self.token_file, tls_context=context)
        self.assertEqual(daemon.scheme, "https")
        good = {"Authorization": "Bearer first-token-7f3a"}
        status, board = daemon.json("PUT", "/api/v1/boards/1:4/outputs/8", {"on": True}, good)
        self.assertEqual((status, board["states"][7]), (200, 1))
        self.assertEqual(daemon.request("GET", "/api/v1/boards")[0], 401)
        stream = EventStream(daemon, headers=good)
        wait_until(lambda: len(stream.events) >= 10, "the snapshot over TLS")
        stream.close()
        # curl checks the certificate too.
        result = subprocess.run(["curl", "-sS", "--fail", "--cacert", certificate, "-H",
                                 "Authorization: Bearer first-token-7f3a",
                                 daemon.base + "/api/v1/boards/1:4"],
                                capture_output=True, text=True, timeout=BOUND)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(json.loads(result.stdout)["states"][7], 1)
        # A client that does not trust the certificate, and plain HTTP, get nothing.
        untrusting = subprocess.run(["curl", "-sS", daemon.base + "/api/v1/health"],
                                    capture_output=True, text=True, timeout=BOUND)
        self.assertEqual(untrusting.returncode, 60, untrusting.stderr)
        # Plain HTTP is told, in plain HTTP, that this port serves HTTPS.
        plain = subprocess.run(["curl", "-sS", "-w", "%{http_code}",
                                f"http://127.0.0.1:{daemon.port}/api/v1/health"],
                               capture_output=True, text=True, timeout=BOUND)
        self.assertEqual((plain.returncode, plain.stdout),
                         (0, "mirdaned serves HTTPS on this port: use https://\n400"),
                         plain.stderr)
        replies = answers(exchange(daemon.port, b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
        self.assertEqual([(status, fields["connection"]) for status, fields, _ in replies],
                         [(400, "close")])

    def test_no_cross_origin_use(self):
        """No CORS headers, and a browser's request from another site is refused: a form posted
        across sites, and a site whose name was pointed at 127.0.0.1 (on loopback without a
        token)."""
        guarded = self.start("--token-file", self.token_file)
        open_ = self.start()
        token = {"Authorization": "Bearer first-token-7f3a"}
        cases = [  # daemon, method, path, headers, status, code
            (guarded, "GET", "/api/v1/boards", {**token, "Origin": "http://elsewhere.example"},
             403, "cross_origin"),
            (open_, "POST", "/api/v1/boards/0:1/outputs/1/toggle",
             {"Origin": "http://elsewhere.example", "Content-Type": "text/plain"}, 403,
             "cross_origin"),
            (open_, "POST", "/api/v1/boards/0:1/outputs/1/toggle",
             {"Host": f"relays.example:{open_.port}"}, 403, "forbidden_host"),
            (open_, "GET", "/", {"Host": "relays.example"}, 403, "forbidden_host"),
            (open_, "OPTIONS", "/api/v1/boards", {}, 405, "method_not_allowed"),
            (open_, "GET", "/api/v1/boards", {"Host": f"localhost:{open_.port}"}, 200, None),
            (open_, "GET", "/api/v1/boards", {"Host": f"[::1]:{open_.port}"}, 200, None),
            (open_, "GET", "/api/v1/boards", {"Origin": f"http://127.0.0.1:{open_.port}"}, 200,
             None),
            # With a token, any name may be used (a reverse proxy's, the machine's own).
            (guarded, "GET", "/api/v1/boards", {**token, "Host": "relays.example"}, 200, None),
        ]
        for daemon, method, path, headers, status, code in cases:
            with self.subTest(method=method, path=path, headers=headers):
                got, reply_headers, body = daemon.request(method, path, headers=headers)
                self.assertEqual(got, status, body)
                if code:
                    self.assertEqual(body["error"]["code"], code)
                self.assertFalse([name for name in reply_headers
                                  if name.lower().startswith("access-control")])
        # Nothing was switched.
        self.assertEqual(open_.json("GET", "/api/v1/boards/0:1")[1]["states"], [0] * 5)


class Rules(unittest.TestCase):
    """The configuration file's names, locks, interlocks and tokens with roles, over HTTP."""
    SECRETS = {"dashboard": "look-but-not-touch-51c2", "operator": "switch-anything-9e04",
               "heating": "heater-only-b7d1"}

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        tokens = ""
        for name, secret in self.SECRETS.items():
            path = os.path.join(self.folder.name, name + ".token")
            with open(path, "w") as file:
                file.write(secret + "\n")
            os.chmod(path, 0o600)
            role = "read" if name == "dashboard" else "operate"
            limit = 'outputs = ["heater"]\n' if name == "heating" else ""
            tokens += f'[[token]]\nname = "{name}"\nfile = "{path}"\nrole = "{role}"\n{limit}\n'
        self.config = os.path.join(self.folder.name, "mirdaned.toml")
        with open(self.config, "w") as file:
            file.write('[boards."0:1"]\nname = "bench"\n'
                       '[boards."0:1".outputs.1]\nname = "heater"\n'
                       '[boards."0:1".outputs.3]\nname = "lamp"\n'
                       '[boards."0:1".outputs.4]\nlocked = true\n\n'
                       '[[interlock]]\noutputs = ["0:1/2", "lamp"]\nmode = "refuse"\n\n' + tokens)
        self.daemon = Daemon("--config", self.config)

    def tearDown(self):
        status = self.daemon.stop()
        self.folder.cleanup()
        self.assertEqual(self.daemon.sanitizer_reports(), [])
        self.assertEqual(status, 0, self.daemon.lines)
        # Only the tokens' names are ever logged.
        self.assertFalse([line for line in self.daemon.lines
                          if any(secret in line for secret in self.SECRETS.values())])

    def ask(self, who, method, path, body=None):
        status, content = self.daemon.json(method, path, body,
                                           {"Authorization": "Bearer " + self.SECRETS[who]})
        return status, content

    def states(self):
        status, board = self.ask("dashboard", "GET", "/api/v1/boards/0:1")
        self.assertEqual(status, 200, board)
        return board["states"]

    def test_a_read_token_reads_everything_and_switches_nothing(self):
        writes = [("PUT", "/api/v1/boards/0:1/outputs/1", {"on": True}),
                  ("PUT", "/api/v1/outputs/heater", {"on": True}),
                  ("POST", "/api/v1/boards/0:1/outputs/3/toggle", None),
                  ("POST", "/api/v1/outputs/lamp/toggle", None),
                  ("POST", "/api/v1/outputs/heater/pulse", {"ms": 500}),
                  ("PUT", "/api/v1/boards/0:1/outputs", {"states": [1, 1, 0, 0, 1]})]
        for method, path, body in writes:
            with self.subTest(method=method, path=path):
                status, answer = self.ask("dashboard", method, path, body)
                self.assertEqual((status, answer["error"]["code"]), (403, "forbidden"))
                self.assertTrue(answer["error"]["message"].startswith(
                    "the token 'dashboard' may only read: "), answer)
        self.assertEqual(self.states(), [0] * 5)
        for path in ["/api/v1/boards", "/api/v1/boards/0:1", "/api/v1/outputs/heater",
                     "/api/v1/audit", "/metrics"]:
            self.assertEqual(self.ask("dashboard", "GET", path)[0], 200, path)
        stream = EventStream(self.daemon, {"Authorization": "Bearer " + self.SECRETS["dashboard"]})
        stream.wait_for(lambda e: e["cause"] == "snapshot" and e["board"]["address"] == "0:1",
                        "the snapshot, to a read token")
        stream.close()
        # The same writes with an operate token go through.
        self.assertEqual(self.ask("operator", "PUT", "/api/v1/outputs/heater", {"on": True})[0], 200)
        self.assertEqual(self.states(), [1, 0, 0, 0, 0])

    def test_names_show_and_reach_their_outputs(self):
        board = self.ask("operator", "GET", "/api/v1/boards/0:1")[1]
        self.assertEqual((board["name"], board["output_names"], board["locked"]),
                         ("bench", ["heater", None, "lamp", None, None], [4]))
        status, board = self.ask("operator", "PUT", "/api/v1/outputs/lamp", {"on": True})
        self.assertEqual((status, board["address"], board["states"], board["switched_off"]),
                         (200, "0:1", [0, 0, 1, 0, 0], []))
        status, lamp = self.ask("operator", "GET", "/api/v1/outputs/lamp")
        self.assertEqual((status, lamp["output"], lamp["state"], lamp["locked"]),
                         (200, "0:1/3", 1, False))
        # On the board itself.
        self.assertEqual(self.daemon.mirdane("get", "0:1"),
                         (0, "board 0:1 (5 outputs): 1=off 2=off 3=on 4=off 5=off\n"))
        status, answer = self.ask("operator", "POST", "/api/v1/outputs/lampe/toggle")
        self.assertEqual((status, answer["error"]),
                         (404, {"code": "no_such_output", "message": "no output is named 'lampe'"}))

    def test_refusals_show_with_their_status_code_and_message(self):
        self.assertEqual(self.ask("operator", "PUT", "/api/v1/outputs/lamp", {"on": True})[0], 200)
        cases = [  # who, method, path, body, status, code, message
            ("operator", "PUT", "/api/v1/boards/0:1/outputs/4", {"on": True}, 403, "locked",
             "output 0:1/4 is locked"),
            ("operator", "POST", "/api/v1/boards/0:1/outputs/2/toggle", None, 409, "interlocked",
             "output 0:1/2 was not switched on: output 0:1/3 (lamp) of its interlock group is "
             "on; switch that off first"),
            ("heating", "PUT", "/api/v1/outputs/lamp", {"on": False}, 403, "forbidden",
             "the token 'heating' may not switch output 0:1/3 (lamp) (it may switch 0:1/1)"),
        ]
        for who, method, path, body, status, code, message in cases:
            with self.subTest(who=who, path=path):
                got, answer = self.ask(who, method, path, body)
                self.assertEqual((got, answer["error"]), (status, {"code": code,
                                                                   "message": message}))
        self.assertEqual(self.states(), [0, 0, 1, 0, 0])
        # The limited token switches what it is given.
        self.assertEqual(self.ask("heating", "PUT", "/api/v1/outputs/heater", {"on": True})[0], 200)
        self.assertEqual(self.states(), [1, 0, 1, 0, 0])

    def test_the_audit_trail_answers_the_newest_records(self):
        for name, on in [("heater", True), ("lamp", True), ("heater", False)]:
            self.assertEqual(self.ask("operator", "PUT", f"/api/v1/outputs/{name}", {"on": on})[0],
                             200)
        self.assertEqual(self.ask("heating", "PUT", "/api/v1/outputs/lamp", {"on": False})[0], 403)
        status, audit = self.ask("dashboard", "GET", "/api/v1/audit")
        self.assertEqual(status, 200, audit)
        records = [(r["output"], r["name"], r["from"], r["to"], r["cause"], r["by"], r["refused"])
                   for r in audit["records"]]
        self.assertEqual(records, [
            ("0:1/1", "heater", 0, 1, "api", "operator 127.0.0.1", None),
            ("0:1/3", "lamp", 0, 1, "api", "operator 127.0.0.1", None),
            ("0:1/1", "heater", 1, 0, "api", "operator 127.0.0.1", None),
            ("0:1/3", "lamp", 1, 0, "api", "heating 127.0.0.1", "forbidden")])
        # limit: the newest; since: from a record's time on (as written, or with ':' escaped).
        status, newest = self.ask("operator", "GET", "/api/v1/audit?limit=2")
        self.assertEqual((status, newest["records"]), (200, audit["records"][2:]))
        since = audit["records"][1]["time"]
        status, later = self.ask("operator", "GET", "/api/v1/audit?since=" + since)
        self.assertEqual(later["records"], audit["records"][1:])
        status, later = self.ask("operator", "GET",
                                 f"/api/v1/audit?limit=1&since={since.replace(':', '%3A')}")
        self.assertEqual(later["records"], audit["records"][3:])
        cases = [("limit=0", "limit is '0': send a whole number from 1 to 1000"),
                 ("limit=1001", "limit is '1001': send a whole number from 1 to 1000"),
                 ("since=2027-01-02", "since is '2027-01-02': send a UTC time such as "
                                      "2027-01-02T10:00:00Z or 2027-01-02T10:00:00.123Z"),
                 ("until=now", "the audit takes since and limit, not 'until'")]
        for query, message in cases:
            with self.subTest(query=query):
                status, answer = self.ask("operator", "GET", "/api/v1/audit?" + query)
                self.assertEqual((status, answer["error"]),
                                 (400, {"code": "invalid_value", "message": message}))
        self.assertEqual(self.daemon.json("GET", "/api/v1/audit")[0], 401)

    # Windows has no SIGHUP, so the run under Wine leaves this test out.
    def test_sighup_with_one_bad_token_file_keeps_every_token(self):
        bad = os.path.join(self.folder.name, "heating.token")
        with open(bad, "w") as file:
            file.write("")
        self.daemon.process.send_signal(signal.SIGHUP)
        self.daemon.wait_for_log(re.escape(f"the token file {bad} holds no token") +
                                 ".*the token in use is kept")
        for who in self.SECRETS:
            self.assertEqual(self.ask(who, "GET", "/api/v1/boards")[0], 200, who)


class SecretFiles(unittest.TestCase):
    """The token, broker password, TLS and broker CA files are taken only when they are regular
    files of bounded size: a FIFO, a device or a directory there is refused at once, naming the
    file, and on SIGHUP the token in use is kept."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.certificate, self.key = make_certificate(self.folder.name)
        self.token_file = self.path("token", "first-token-7f3a\n")

    def path(self, name, content=None, mode=0o600):
        path = os.path.join(self.folder.name, name)
        if content is not None:
            with open(path, "w") as file:
                file.write(content)
            os.chmod(path, mode)
        return path

    @staticmethod
    def read(path):
        with open(path) as file:
            return file.read()

    def bad_files(self):
        """name -> a path that is no regular file of bounded size."""
        fifo = self.path("fifo")
        os.mkfifo(fifo, 0o600)
        zero = self.path("zero")
        os.symlink("/dev/zero", zero)
        directory = self.path("directory")
        os.mkdir(directory, 0o700)
        large = self.path("large", "x" * (1024 * 1024 + 1))
        return {"a FIFO": (fifo, "is not a regular file (it is a FIFO)"),
                "a link to /dev/zero": (zero, "is not a regular file (it is a character device)"),
                "a directory": (directory, "is not a regular file (it is a directory)"),
                "too large": (large, "is larger than")}

    def start_refused(self, *arguments):
        result = subprocess.run([os.environ["MIRDANED"], "--simulate", "--listen", "127.0.0.1:0",
                                 *arguments], capture_output=True, text=True, timeout=BOUND,
                                env={**os.environ, "MIRDANE_SIM_STATE": self.path("state")})
        return result.returncode, result.stderr.strip()

    def test_a_start_with_a_file_that_is_not_regular_is_refused(self):
        options = [  # option, what the message calls it, the rest of the command line, status
            ("--token-file", "the token file", [], 1),
            ("--mqtt-password-file", "--mqtt-password-file",
             ["--mqtt", "mqtt://127.0.0.1:1", "--mqtt-user", "u"], 2),
            ("--tls-key", "the TLS key", ["--tls-cert", self.certificate], 1),
            ("--tls-cert", "the TLS certificate", ["--tls-key", self.key], 1),
            ("--mqtt-ca", "--mqtt-ca", ["--mqtt", "mqtts://127.0.0.1:1"], 2),
        ]
        for kind, (path, words) in self.bad_files().items():
            for option, what, rest, expected in options:
                with self.subTest(option=option, file=kind):
                    status, error = self.start_refused(*rest, option, path)
                    if "built without" in error:
                        self.skipTest(error)
                    self.assertEqual(status, expected, error)
                    self.assertIn(f"{what} {path} {words}", error)

    def test_sighup_keeps_the_token_when_the_file_is_no_longer_regular(self):
        daemon = Daemon("--token-file", self.token_file)
        self.addCleanup(daemon.stop)
        token = {"Authorization": "Bearer first-token-7f3a"}
        moved = self.token_file + ".moved"
        for kind, (path, words) in self.bad_files().items():
            with self.subTest(file=kind):
                os.rename(self.token_file, moved)
                os.symlink(path, self.token_file)
                daemon.process.send_signal(signal.SIGHUP)
                daemon.wait_for_log(re.escape(f"the token file {self.token_file} {words}") +
                                    ".*; the token in use is kept")
                self.assertEqual(daemon.request("GET", "/api/v1/boards", headers=token)[0], 200)
                os.unlink(self.token_file)
                os.rename(moved, self.token_file)
        self.assertEqual(daemon.stop(), 0, daemon.lines)
        self.assertEqual(daemon.sanitizer_reports(), [])

    def test_files_others_may_read_are_warned_about(self):
        token = self.path("open-token", "first-token-7f3a\n", 0o644)
        key = self.path("open-key", self.read(self.key), 0o640)
        certificate = self.path("open-certificate", self.read(self.certificate), 0o664)
        context = ssl.create_default_context(cafile=self.certificate)
        daemon = Daemon("--token-file", token, "--tls-key", key, "--tls-cert", certificate,
                        tls_context=context)
        self.addCleanup(daemon.stop)
        log = "\n".join(daemon.lines)
        for what, path, mode, words in [
                ("the token file", token, "0644", "read or change it (chmod go= it)"),
                ("the TLS key", key, "0640", "read or change it (chmod go= it)"),
                ("the TLS certificate", certificate, "0664", "change it (chmod go-w it)")]:
            self.assertIn(f"{what} {path} has mode {mode}: other users may {words}", log)
        self.assertNotIn("token-7f3a", log)
        self.assertNotIn("PRIVATE KEY", log)
        # The key and certificate were loaded from the bytes read.
        self.assertEqual(daemon.request("GET", "/api/v1/boards", headers={
            "Authorization": "Bearer first-token-7f3a"})[0], 200)
        self.assertEqual(daemon.stop(), 0, daemon.lines)
        # Files only their owner may use are not warned about.
        quiet = Daemon("--token-file", self.token_file, "--tls-key", self.key, "--tls-cert",
                       self.certificate, tls_context=context)
        self.assertEqual(quiet.stop(), 0, quiet.lines)
        self.assertFalse([line for line in quiet.lines if "other users may" in line], quiet.lines)


class TlsProfile(unittest.TestCase):
    """TLS 1.2 with forward-secret AEAD suites only, and TLS 1.3."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.certificate, key = make_certificate(self.folder.name)
        self.daemon = Daemon("--tls-cert", self.certificate, "--tls-key", key,
                             tls_context=ssl.create_default_context(cafile=self.certificate))

    def tearDown(self):
        self.assertEqual(self.daemon.stop(), 0, self.daemon.lines)
        self.assertEqual(self.daemon.sanitizer_reports(), [])

    def handshake(self, version, ciphers=None):
        """The suite agreed on, or None when the handshake failed."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.load_verify_locations(self.certificate)
        # The client's own floor out of the way, so what is refused is the daemon's refusal.
        context.set_ciphers((ciphers or "ALL") + ":@SECLEVEL=0")
        with warnings.catch_warnings():  # TLS 1.1 is deprecated: it is what is tried
            warnings.simplefilter("ignore", DeprecationWarning)
            context.minimum_version = context.maximum_version = version
        with socket.create_connection(("127.0.0.1", self.daemon.port), timeout=BOUND) as raw:
            try:
                with context.wrap_socket(raw, server_hostname="127.0.0.1") as connection:
                    return connection.cipher()[0]
            except (ssl.SSLError, ConnectionError):
                return None

    def test_only_forward_secret_aead_suites_and_tls_1_3(self):
        cases = [  # version, client's suites, the suite expected (None: refused)
            (ssl.TLSVersion.TLSv1_2, "AES128-SHA", None),
            (ssl.TLSVersion.TLSv1_2, "AES256-GCM-SHA384", None),
            (ssl.TLSVersion.TLSv1_2, "ECDHE-RSA-AES128-SHA", None),
            (ssl.TLSVersion.TLSv1_2, "ECDHE-RSA-AES128-SHA256", None),
            (ssl.TLSVersion.TLSv1_2, "ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"),
            (ssl.TLSVersion.TLSv1_2, "ECDHE-RSA-CHACHA20-POLY1305",
             "ECDHE-RSA-CHACHA20-POLY1305"),
            (ssl.TLSVersion.TLSv1_3, None, "TLS_AES_256_GCM_SHA384"),
            (ssl.TLSVersion.TLSv1_1, None, None),
        ]
        for version, ciphers, expected in cases:
            with self.subTest(version=version, ciphers=ciphers):
                self.assertEqual(self.handshake(version, ciphers), expected)

    def test_the_client_order_decides(self):
        self.assertEqual(
            self.handshake(ssl.TLSVersion.TLSv1_2,
                           "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384"),
            "ECDHE-RSA-CHACHA20-POLY1305")


class Instances(unittest.TestCase):
    """One daemon per set of boards: a second on the same simulated state file refuses to start,
    naming the first's PID."""

    def second(self, state_file):
        result = subprocess.run([os.environ["MIRDANED"], "--simulate", "--listen", "127.0.0.1:0"],
                                capture_output=True, text=True, timeout=BOUND,
                                env={**os.environ, "MIRDANE_SIM_STATE": state_file})
        return result.returncode, result.stderr.strip()

    def test_a_second_daemon_on_the_same_boards_is_refused(self):
        first = Daemon()
        self.addCleanup(first.stop)
        lock = first.state_file + ".lock"
        status, error = self.second(first.state_file)
        self.assertEqual((status, error),
                         (1, f"mirdaned: another mirdaned (PID {first.process.pid}) already "
                             f"serves these boards (lock {lock}); stop it first"))
        # The first serves on; a daemon on other boards starts beside it.
        self.assertEqual(first.json("GET", "/api/v1/health")[0], 200)
        beside = Daemon()
        self.assertEqual(beside.stop(), 0, beside.lines)
        # Once the first stopped, and also after one was killed, a new one starts.
        self.assertEqual(first.stop(), 0, first.lines)
        for how in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(stopped_by=how):
                again = Daemon(environment={"MIRDANE_SIM_STATE": first.state_file})
                with open(lock) as file:
                    self.assertEqual(file.read(), f"{again.process.pid}\n")
                again.stop(how)

    def test_a_lock_file_that_is_a_link_or_not_a_file_is_refused(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        state = os.path.join(folder.name, "sim-state")
        target = os.path.join(folder.name, "elsewhere")
        open(target, "w").close()
        for make, words in [(lambda path: os.symlink(target, path), "it is a symbolic link"),
                            (lambda path: os.mkfifo(path, 0o600), "it is not a regular file")]:
            with self.subTest(words=words):
                make(state + ".lock")
                status, error = self.second(state)
                self.assertEqual((status, error), (1, f"mirdaned: cannot use the lock file "
                                                      f"{state}.lock: {words}"))
                os.unlink(state + ".lock")
        self.assertEqual(os.path.getsize(target), 0)


class Signals(DaemonTest):
    def test_sigpipe_is_ignored(self):
        os.kill(self.daemon.process.pid, signal.SIGPIPE)
        self.assertEqual(self.daemon.json("GET", "/api/v1/health")[0], 200)
        self.assertIsNone(self.daemon.process.poll())
        # tearDown: SIGTERM still ends it cleanly, with exit status 0.


class SlowClients(DaemonTest):
    arguments = ("--client-timeout", "500ms", "--max-connections", "4")

    def connections(self):
        return self.daemon.metric("mirdaned_http_connections")

    def test_a_client_that_never_finishes_its_request_is_closed(self):
        slow = socket.create_connection(("127.0.0.1", self.daemon.port), timeout=BOUND)
        slow.sendall(b"GET /api/v1/boards HTTP/1.1\r\nHost: x\r\n")  # and never the end
        # Others are served meanwhile.
        self.assertEqual(self.daemon.json("GET", "/api/v1/boards/0:1")[0], 200)
        self.assertEqual(receive_all(slow), b"")  # closed by the daemon, with nothing sent
        slow.close()
        self.daemon.wait_for_log("no complete request within the client timeout", seen_before=True)

    def test_a_client_that_never_reads_is_closed(self):
        reader = socket.socket()
        reader.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        reader.connect(("127.0.0.1", self.daemon.port))
        reader.settimeout(BOUND)
        requests = b"GET /api/v1/boards HTTP/1.1\r\nHost: x\r\n\r\n" * 4000

        def send():
            try:
                reader.sendall(requests)
            except OSError:
                pass  # the daemon closed the connection
        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        wait_until(lambda: self.connections() == 2, "the reader's connection open")
        # Once the answers fill the reader's buffers, the daemon's write times out.
        wait_until(lambda: self.connections() == 1, "the reader's connection closed")
        answered = receive_all(reader).count(b"HTTP/1.1 200 OK")
        self.assertLess(answered, 4000)
        reader.close()
        sender.join(timeout=BOUND)

    def test_connections_beyond_the_limit_are_refused(self):
        idle = [socket.create_connection(("127.0.0.1", self.daemon.port)) for _ in range(4)]
        wait_until(lambda: self.daemon.lines and refused_or_served(self.daemon) == 503,
                   "a refusal while four connections are open")
        status, _, body = self.daemon.request("GET", "/api/v1/boards")
        self.assertEqual((status, body["error"]["code"]), (503, "too_many_connections"))
        self.assertEqual(body["error"]["message"],
                         "mirdaned serves 4 connections at once; try again later")
        for connection in idle:
            connection.close()
        wait_until(lambda: refused_or_served(self.daemon) == 200, "served again")


def refused_or_served(daemon):
    return daemon.request("GET", "/api/v1/health")[0]


class Shutdown(unittest.TestCase):
    def test_a_signal_right_after_the_listening_line_is_caught(self):
        """Whoever reads the listening line may stop the daemon at once: it exits 0."""
        for _ in range(5):
            daemon = Daemon()
            self.assertEqual(daemon.stop(), 0, daemon.lines)

    def test_sigterm_switches_a_running_pulse_off_and_closes_everything(self):
        for signal_number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signal_number):
                daemon = Daemon("--heartbeat", "3600")
                status, board = daemon.json("POST", "/api/v1/boards/1:1/outputs/4/pulse",
                                            {"ms": 3600000})
                self.assertEqual((status, board["pulsing"]), (200, [4]))
                stream = EventStream(daemon)
                keep_alive = socket.create_connection(("127.0.0.1", daemon.port))
                wait_until(lambda: len(stream.events) >= 10, "the stream open")
                self.assertEqual(daemon.stop(signal_number), 0, daemon.lines)
                self.assertEqual(daemon.sanitizer_reports(), [])
                self.assertIn("board 1:1: output 4 switched off: its pulse was running at "
                              "shutdown", "\n".join(daemon.lines))
                self.assertEqual(daemon.lines[-1], "mirdaned: stopped; every board closed")
                # What the boards hold now: the output is off, the others as they were.
                self.assertEqual(daemon.mirdane("get", "1:1"),
                                 (0, "board 1:1 (9 outputs): " +
                                  " ".join(f"{n}=off" for n in range(1, 10)) + "\n"))
                # The stream saw the pulse end, then was closed; so was the idle connection.
                stream.wait_for(lambda e: e["cause"] == "shutdown" and
                                e["board"]["address"] == "1:1" and e["board"]["pulsing"] == [],
                                "the pulse switched off")
                wait_until(lambda: stream.ended, "the stream closed")
                self.assertEqual(receive_all(keep_alive), b"")
                keep_alive.close()


class Readme(DaemonTest):
    """The README's curl lines, run against this test's daemon."""

    def test_the_curl_lines(self):
        sys.path.insert(0, os.path.join(os.environ["MIRDANE_SOURCE"], "tests", "readme"))
        from extract_snippet import snippet
        script = snippet(os.path.join(os.environ["MIRDANE_SOURCE"], "README.md"), "daemon/curl.sh")
        script = script.replace("127.0.0.1:8080", f"127.0.0.1:{self.daemon.port}")
        result = subprocess.run(["sh", "-e", "-c", script], capture_output=True, text=True,
                                timeout=BOUND)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 4, result.stdout)
        boards = [json.loads(line) for line in lines[:3]]
        self.assertEqual([b["states"] for b in boards],
                         [[0, 0, 0, 0, 0], [0, 0, 1, 0, 0], [0, 1, 1, 0, 0]])
        self.assertEqual(boards[2]["pulsing"], [2])
        self.assertEqual(lines[3], "refused: states has 3 values; board 0:1 has 5 outputs")


class Journal(DaemonTest):
    """Under systemd (JOURNAL_STREAM set) each log line starts with its syslog priority."""
    environment = {"JOURNAL_STREAM": "8:12345", "MIRDANE_SIM_BOARDS": "0:1"}

    def test_priorities(self):
        self.assertEqual(self.daemon.lines[:2], ["<6>board 0:1: ok",
                                                 f"<6>listening on http://127.0.0.1:"
                                                 f"{self.daemon.port} (simulated boards)"])

    def test_a_board_that_stops_answering_is_a_warning(self):
        # A state file that is not the simulator's: the board stops answering at its next poll.
        with open(self.daemon.state_file, "w") as file:
            file.write("not a state file\n")
        self.assertEqual(self.daemon.json("GET", "/api/v1/boards/0:1")[0], 503)
        line = self.daemon.wait_for_log("board 0:1: not answering", seen_before=True)
        self.assertTrue(line.startswith("<4>"), line)


class FirstStart(unittest.TestCase):
    """What a first start tells: the state file it cannot use (as `mirdane --simulate` does), the
    advice when no board is present (the log and the health answer), --fresh, --version."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.state_file = os.path.join(self.folder.name, "states")

    def start(self, *arguments, **environment):
        daemon = Daemon(*arguments, environment={"MIRDANE_SIM_STATE": self.state_file,
                                                 **environment})
        self.addCleanup(daemon.stop)
        return daemon

    def health(self, daemon):
        status, health = daemon.json("GET", "/api/v1/health")  # checked against the document
        self.assertEqual(status, 200)
        return health

    def test_an_unusable_state_file_is_named_as_the_program_names_it(self):
        with open(self.state_file, "w") as file:
            file.write("my notes\n")
        cli = subprocess.run([os.path.join(os.path.dirname(DAEMON), "mirdane"), "--simulate",
                              "list"], capture_output=True, text=True, timeout=BOUND,
                             env={**os.environ, "MIRDANE_SIM_STATE": self.state_file})
        warning = re.search(r"^mirdane: warning: (.*state file.*)$", cli.stderr, re.M)
        self.assertIsNotNone(warning, cli.stderr)
        self.assertIn(self.state_file, warning.group(1))
        daemon = self.start()
        self.assertIn("mirdaned: " + warning.group(1), daemon.lines)
        with open(self.state_file) as file:
            self.assertEqual(file.read(), "my notes\n")

    def test_no_board_present_is_explained_in_the_log_and_the_health_answer(self):
        daemon = self.start(MIRDANE_SIM_BOARDS="none")
        line = daemon.wait_for_log("No simulated board answers", seen_before=True)
        self.assertIn("MIRDANE_SIM_BOARDS", line)
        self.assertIn("looks for boards again every 5s", line)
        health = self.health(daemon)
        self.assertEqual(health["boards_present"], 0)
        self.assertIn("No simulated board answers", health["advice"])
        # The advice names nodes and users: with a token file only a request with the token
        # gets it from the public health route.
        token_file = os.path.join(self.folder.name, "token")
        with open(token_file, "w") as file:
            file.write("advice-token-7f3a\n")
        os.chmod(token_file, 0o600)
        guarded = Daemon("--token-file", token_file,
                         environment={"MIRDANE_SIM_BOARDS": "none", "MIRDANE_SIM_STATE": ""})
        self.addCleanup(guarded.stop)
        self.assertIsNone(self.health(guarded)["advice"])
        status, health = guarded.json("GET", "/api/v1/health",
                                      headers={"Authorization": "Bearer advice-token-7f3a"})
        self.assertEqual(status, 200)
        self.assertIn("No simulated board answers", health["advice"])
        # With a board present there is nothing to advise.
        present = self.start(MIRDANE_SIM_BOARDS="0:1", MIRDANE_SIM_STATE="")
        self.assertIsNone(self.health(present)["advice"])
        self.assertFalse([line for line in present.lines if "No simulated board" in line])

    def test_fresh_switches_the_kept_states_off(self):
        with open(self.state_file, "w") as file:
            file.write("mirdane-sim-state 1\n0:1 01 00 01 00 00\n")
        kept = self.start(MIRDANE_SIM_BOARDS="0:1")
        self.assertEqual(kept.json("GET", "/api/v1/boards/0:1")[1]["states"], [1, 0, 1, 0, 0])
        self.assertEqual(kept.stop(), 0)
        fresh = self.start("--fresh", MIRDANE_SIM_BOARDS="0:1")
        self.assertEqual(fresh.json("GET", "/api/v1/boards/0:1")[1]["states"], [0, 0, 0, 0, 0])
        with open(self.state_file) as file:
            self.assertTrue(file.read().startswith("mirdane-sim-state 1\n"))

    def test_version_names_the_loaded_library(self):
        result = subprocess.run([DAEMON, "--simulate", "--version"], capture_output=True,
                                text=True, timeout=BOUND)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 2, result.stdout)
        self.assertRegex(lines[0], r"^mirdaned \d+\.\d+\.\d+$")
        self.assertRegex(lines[1], r"^library \d+\.\d+\.\d+ \(.*libmirdane-sim[^/]*\)$")


class StalledBoards(DaemonTest):
    """The simulated boards stalled as a slow or hung library call would stall them: the test
    holds the lock the simulated library takes on its state file (flock) around every exchange,
    so every board's worker, at its next poll, waits for it."""
    arguments = ("--board-timeout", "1s", "--poll", "100ms")

    def test_a_request_to_a_stalled_board_is_answered_busy_at_its_deadline(self):
        self.assertEqual(self.board("0:1")["states"], [0, 0, 0, 0, 0])  # the state file exists
        requests = [("PUT", "/api/v1/boards/0:1/outputs/1", {"on": True}),
                    ("POST", "/api/v1/boards/0:1/outputs/2/toggle", None),
                    ("GET", "/api/v1/boards/0:1", None),
                    ("PUT", "/api/v1/boards/1:2/outputs", {"states": [1] * 9})]
        answers = {}

        def ask(index, method, path, body):
            started = time.monotonic()
            status, reply = self.daemon.json(method, path, body)
            answers[index] = (status, reply, time.monotonic() - started)

        with open(self.daemon.state_file, "rb+") as state:
            fcntl.flock(state, fcntl.LOCK_EX)
            try:
                time.sleep(0.5)  # five polls: every worker is waiting for the lock by now
                askers = [threading.Thread(target=ask, args=(i, *request))
                          for i, request in enumerate(requests)]
                for asker in askers:
                    asker.start()
                # Meanwhile the answers that need no board come at once.
                status, health = self.daemon.json("GET", "/api/v1/health")
                self.assertEqual((status, health["boards_present"]), (200, 10), health)
                status, listing = self.daemon.json("GET", "/api/v1/boards")
                self.assertEqual((status, len(listing["boards"])), (200, 10), listing)
                self.assertEqual(self.daemon.request("GET", "/metrics")[0], 200)
                for asker in askers:
                    asker.join(timeout=BOUND)
                # Every request was answered while the boards were still stalled.
                self.assertEqual(sorted(answers), list(range(len(requests))))
            finally:
                fcntl.flock(state, fcntl.LOCK_UN)
        for index, (method, path, _) in enumerate(requests):
            status, reply, took = answers[index]
            board = path.split("/")[4]
            with self.subTest(method=method, path=path):
                self.assertEqual(status, 503, reply)
                self.assertEqual(reply["error"], {
                    "code": "board_busy",
                    "message": f"board {board} did not take the request within 1s (it is busy "
                               "or not answering); try again later"})
                self.assertGreaterEqual(took, 0.9)  # at its deadline, not before
                self.assertLess(took, 5)
        # Dropped, not carried out once the boards answer again.
        self.assertEqual(self.board("0:1")["states"], [0, 0, 0, 0, 0])
        self.assertEqual(self.board("1:2")["states"], [0] * 9)


class Load(DaemonTest):
    """50 clients x 200 requests; each client owns some outputs, so the last write it made to
    each is what the board must show at the end."""

    def test_many_clients_and_the_final_states(self):
        outputs = [(address, n) for address in ALL_BOARDS
                   for n in range(1, (5 if address.startswith("0") else 9) + 1)]
        clients, per_client = 50, 200
        owned = {client: outputs[client::clients] for client in range(clients)}
        last = {}
        errors = []

        def run(client):
            import random
            rng = random.Random(client)
            mine = owned[client]
            expected = {output: 0 for output in mine}
            for i in range(per_client):
                kind = rng.random()
                address, n = rng.choice(mine)
                try:
                    if kind < 0.3:
                        status, body = self.daemon.json("GET", f"/api/v1/boards/{address}")
                    elif kind < 0.4:
                        status, body = self.daemon.json("GET", "/api/v1/boards")
                    elif kind < 0.8:
                        on = rng.random() < 0.5
                        status, body = self.daemon.json(
                            "PUT", f"/api/v1/boards/{address}/outputs/{n}", {"on": on})
                        expected[(address, n)] = int(on)
                    else:
                        status, body = self.daemon.json(
                            "POST", f"/api/v1/boards/{address}/outputs/{n}/toggle")
                        expected[(address, n)] ^= 1
                    if status != 200:
                        errors.append((status, body))
                    elif "states" in body and body["states"][n - 1] != expected[(address, n)]:
                        errors.append(("read back", address, n, body))
                except OSError as error:
                    errors.append(error)
            last.update(expected)

        threads = [threading.Thread(target=run, args=(c,)) for c in range(clients)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(errors, [])
        for address in ALL_BOARDS:
            states = self.board(address)["states"]
            for n, state in enumerate(states, start=1):
                self.assertEqual(state, last[(address, n)], f"{address} output {n}")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
