#!/usr/bin/env python3
"""Writes the seed inputs of mirdane_fuzz_requests into requests/ and of mirdane_fuzz_commands
into commands/.

A request seed is what a client sends on one connection (board 0:3 is absent in the target): every route with and without the token
(and with a wrong one), the refusals of the daemon's HTTP tests (bad JSON and values, unknown
boards and outputs, other methods, hosts and origins, oversized and malformed headers, bodies at
and over the limit, smuggling forms) and requests one after the other on a connection. A command
seed is one byte holding the topic's length, the topic, then the payload. Files not written here
(the regression inputs named for what they found) are left as they are.
"""
import json
import pathlib

TOKEN = "fuzz-token-5d2e"  # fuzz_requests.cpp's token file
HOST = "127.0.0.1:8080"
BASE = "mirdane/bench1/"  # fuzz_commands.cpp's topics


def request(method, path, body=None, headers=None, host=HOST, token=False, version="1.1",
            length=True):
    fields = {"Host": host} if host is not None else {}
    if token:
        fields["Authorization"] = "Bearer " + (token if isinstance(token, str) else TOKEN)
    if isinstance(body, (dict, list)):
        body = json.dumps(body).encode()
    if body is not None and length:
        fields["Content-Type"] = "application/json"
        fields["Content-Length"] = str(len(body))
    fields.update(headers or {})
    head = f"{method} {path} HTTP/{version}\r\n" + "".join(
        f"{name}: {value}\r\n" for name, value in fields.items()) + "\r\n"
    return head.encode("latin-1") + (body or b"")


ROUTES = [  # name, method, path, body
    ("panel", "GET", "/", None),
    ("health", "GET", "/api/v1/health", None),
    ("openapi", "GET", "/api/v1/openapi.json", None),
    ("metrics", "GET", "/metrics", None),
    ("boards", "GET", "/api/v1/boards", None),
    ("board", "GET", "/api/v1/boards/0:1", None),
    ("set_all", "PUT", "/api/v1/boards/1:2/outputs", {"states": [1, 0, 1, 0, 1, 0, 1, 0, 1]}),
    ("set_one", "PUT", "/api/v1/boards/0:1/outputs/3", {"on": True}),
    ("toggle", "POST", "/api/v1/boards/0:5/outputs/5/toggle", None),
    ("pulse", "POST", "/api/v1/boards/1:5/outputs/9/pulse", {"ms": 20}),
    ("events", "GET", "/api/v1/events", None),
]

REFUSALS = [  # name, method, path, raw body
    ("truncated_json", "PUT", "/api/v1/boards/0:1/outputs/1", b'{"on": tru'),
    ("empty_body", "PUT", "/api/v1/boards/0:1/outputs/1", b""),
    ("array_body", "PUT", "/api/v1/boards/0:1/outputs/1", b"[true]"),
    ("on_is_a_number", "PUT", "/api/v1/boards/0:1/outputs/1", b'{"on": 1}'),
    ("on_missing", "PUT", "/api/v1/boards/0:1/outputs/1", b'{"of": true}'),
    ("too_few_states", "PUT", "/api/v1/boards/0:1/outputs", b'{"states": [1, 0]}'),
    ("state_out_of_range", "PUT", "/api/v1/boards/1:1/outputs", b'{"states": [0,0,0,0,0,0,0,0,5]}'),
    ("states_a_string", "PUT", "/api/v1/boards/0:1/outputs", b'{"states": "10101"}'),
    ("states_huge", "PUT", "/api/v1/boards/0:1/outputs",
     b'{"states": [18446744073709551615, -9223372036854775808, 1.5, null, true]}'),
    ("pulse_zero", "POST", "/api/v1/boards/0:1/outputs/1/pulse", b'{"ms": 0}'),
    ("pulse_too_long", "POST", "/api/v1/boards/0:1/outputs/1/pulse", b'{"ms": 3600001}'),
    ("pulse_fraction", "POST", "/api/v1/boards/0:1/outputs/1/pulse", b'{"ms": 0.5}'),
    ("series_2", "GET", "/api/v1/boards/2:1", None),
    ("board_6", "GET", "/api/v1/boards/0:6", None),
    ("board_0_0", "GET", "/api/v1/boards/0:0", None),
    ("not_an_address", "GET", "/api/v1/boards/relay", None),
    ("encoded_address", "GET", "/api/v1/boards/0%3A1", None),
    ("output_6", "PUT", "/api/v1/boards/0:1/outputs/6", b'{"on": true}'),
    ("output_10", "POST", "/api/v1/boards/1:1/outputs/10/toggle", None),
    ("output_x", "POST", "/api/v1/boards/1:1/outputs/x/toggle", None),
    ("output_huge", "POST", "/api/v1/boards/1:1/outputs/99999999999999999999/toggle", None),
    ("output_negative", "POST", "/api/v1/boards/1:1/outputs/-1/toggle", None),
    ("board_absent", "GET", "/api/v1/boards/0:3", None),
    ("board_absent_write", "PUT", "/api/v1/boards/0:3/outputs/1", b'{"on": true}'),
    ("unknown_path", "GET", "/api/v1/relays", None),
    ("query", "GET", "/api/v1/boards?token=" + TOKEN, None),
    ("delete", "DELETE", "/api/v1/boards/0:1", None),
    ("options", "OPTIONS", "/api/v1/boards", None),
    ("head", "HEAD", "/api/v1/boards", None),
    ("made_up_method", "FROBNICATE", "/metrics", None),
]


def request_seeds():
    seeds = {}
    for name, method, path, body in ROUTES:
        seeds[f"route_{name}"] = request(method, path, body)
        seeds[f"route_{name}_token"] = request(method, path, body, token=True)
    for name, method, path, raw in REFUSALS:
        seeds[f"refused_{name}"] = request(method, path, raw, token=True)
    board = "/api/v1/boards/0:1"
    put = "/api/v1/boards/0:1/outputs/1"
    on = b'{"on": true}'
    seeds.update({
        "token_short": request("GET", board, token=TOKEN[:-1]),
        "token_long": request("GET", board, token=TOKEN + "x"),
        "token_basic": request("GET", board, headers={"Authorization": "Basic " + TOKEN}),
        "token_lower_scheme": request("GET", board, headers={"Authorization": "bearer " + TOKEN}),
        "token_cookie": request("GET", board, headers={"Cookie": "token=" + TOKEN}),
        "origin_elsewhere": request("GET", "/api/v1/boards", token=True,
                                    headers={"Origin": "http://elsewhere.example"}),
        "origin_form": request("POST", "/api/v1/boards/0:1/outputs/1/toggle", b"x",
                               headers={"Origin": "http://elsewhere.example",
                                        "Content-Type": "text/plain"}),
        "origin_own": request("GET", "/api/v1/boards", headers={"Origin": "http://" + HOST}),
        "host_elsewhere": request("POST", "/api/v1/boards/0:1/outputs/1/toggle",
                                  host="relays.example:8080"),
        "host_elsewhere_panel": request("GET", "/", host="relays.example"),
        "host_elsewhere_token": request("GET", "/api/v1/boards", host="relays.example",
                                        token=True),
        "host_localhost": request("GET", "/api/v1/boards", host="localhost:8080"),
        "host_ipv6": request("GET", "/api/v1/boards", host="[::1]:8080"),
        "host_missing": request("GET", "/api/v1/boards", host=None),
        "http_1_0": request("GET", "/api/v1/health", host=None, version="1.0"),
        "many_fields": request("GET", "/api/v1/boards",
                               headers={f"X-Field-{i}": "1" for i in range(80)}),
        "long_field": request("GET", "/api/v1/boards", headers={"X-Long": "y" * 9000}),
        "length_not_a_number": b"GET /api/v1/boards HTTP/1.1\r\nHost: x\r\nContent-Length: zz\r\n\r\n",
        "body_at_the_limit": request("PUT", "/api/v1/boards/0:2/outputs/2",
                                     on + b" " * (4096 - len(on))),
        "body_over_the_limit": request("PUT", put, b'{"on": true, "pad": "' + b"x" * 4100 + b'"}'),
        "chunked": request("PUT", put, length=False, headers={
            "Transfer-Encoding": "chunked", "Content-Type": "application/json"})
        + b"c\r\n" + on + b"\r\n0\r\n\r\n",
        "chunked_identity": request("GET", board, length=False,
                                    headers={"Transfer-Encoding": "chunked, identity"})
        + request("PUT", "/api/v1/boards/0:4/outputs/4", on),
        "length_and_chunked": request("PUT", put, on, headers={"Transfer-Encoding": "chunked"}),
        "bad_chunk": request("PUT", put, length=False, headers={"Transfer-Encoding": "chunked"})
        + b"zz\r\n" + on + b"\r\n0\r\n\r\n",
        "two_lengths": request("PUT", put, on, headers={"Content-length": "3"}),
        "expect_continue": request("PUT", put, on, headers={"Expect": "100-continue"}),
        "pipelined": request("PUT", "/api/v1/boards/1:3/outputs",
                             {"states": [True, False] * 4 + [True]})
        + request("POST", "/api/v1/boards/1:3/outputs/2/toggle")
        + request("GET", "/api/v1/boards/1:3", headers={"Connection": "close"})
        + request("GET", "/metrics"),
        "close_then_more": request("GET", "/api/v1/health", headers={"Connection": "close"})
        + request("GET", "/api/v1/boards"),
    })
    return seeds


def command(topic, payload):
    topic = topic.encode()
    return bytes([len(topic)]) + topic + payload.encode()


def command_seeds():
    return {
        "set_on": command(BASE + "0_1/3/set", "ON"),
        "set_off_lower": command(BASE + "1_5/9/set", " off\n"),
        "set_true": command(BASE + "0_2/1/set", "true"),
        "set_one": command(BASE + "0_2/1/set", "1"),
        "toggle": command(BASE + "0_5/5/set", "TOGGLE"),
        "pulse": command(BASE + "1_2/4/pulse", "500"),
        "pulse_negative": command(BASE + "1_2/4/pulse", "-5"),
        "pulse_huge": command(BASE + "1_2/4/pulse", "99999999999999999999999"),
        "set_all": command(BASE + "1_2/set", '{"states": [1, 0, 1, 0, 1, 0, 1, 0, true]}'),
        "set_all_words": command(BASE + "0_3/set", '{"states": ["ON", "off", 1, 0, false]}'),
        "set_all_odd": command(BASE + "0_3/set", '{"states": [18446744073709551615, 0.5, "x"]}'),
        "set_all_not_json": command(BASE + "0_3/set", "{states"),
        "board_out_of_range": command(BASE + "2_1/1/set", "ON"),
        "board_zero": command(BASE + "0_0/1/set", "ON"),
        "output_word": command(BASE + "0_1/x/set", "ON"),
        "output_huge": command(BASE + "0_1/99999999999999999999/set", "ON"),
        "unknown_level": command(BASE + "0_1/1/state", "ON"),
        "other_node": command("mirdane/other/0_1/1/set", "ON"),
        "too_many_levels": command(BASE + "0_1/1/2/set", "ON"),
        "long_payload": command(BASE + "0_1/1/set", "O" * 4097),
        "not_utf8_board": command(BASE + "\u00ff_1/1/set", "ON"),
    }


here = pathlib.Path(__file__).resolve().parent
for folder, seeds in [("requests", request_seeds()), ("commands", command_seeds())]:
    (here / folder).mkdir(exist_ok=True)
    for name, data in seeds.items():
        (here / folder / name).write_bytes(data)
    print(f"{folder}: {len(seeds)} seeds")
