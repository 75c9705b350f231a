"""The HTTP tests' check of answers against the API document refuses what the document does not
allow: a status the operation does not list, a content type it does not name, a body that does
not match, a 405 without Allow, a body on a HEAD answer.
"""
import email.message
import os
import sys
import unittest

os.environ.setdefault("MIRDANED", "mirdaned")  # daemon_process names the program; none runs here
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_process import api_document  # noqa: E402

BOARD = {"address": "0:1", "series": 0, "board": 1, "outputs": 5, "states": [0, 1, 0, 0, 0],
         "status": "ok", "last_error": None, "pulsing": [], "name": "bench",
         "output_names": ["heater", None, None, None, None],
         "off_at": ["2027-01-02T10:00:00.000Z", None, None, None, None], "locked": [4]}
RECORD = {"time": "2027-01-02T10:00:00.123Z", "output": "0:1/1", "name": "heater", "from": 0,
          "to": 1, "cause": "api", "by": "dashboard 127.0.0.1", "refused": None, "reason": None}
UNNAMED = {key: value for key, value in BOARD.items() if key != "name"}
JSON = {"Content-Type": "application/json"}


def error(code):
    return {"error": {"code": code, "message": "what was wrong"}}


def headers(fields):
    message = email.message.Message()
    for name, value in fields.items():
        message[name] = value
    return message


class AnswerCheck(unittest.TestCase):
    def test_answers_the_document_allows_and_refuses(self):
        cases = [  # method, path, status, headers, body, what the refusal names (None: allowed)
            ("GET", "/api/v1/boards/0:1", 200, JSON, BOARD, None),
            ("GET", "/api/v1/boards/0:1", 200, JSON, {**BOARD, "last_error": "gone"}, None),
            ("HEAD", "/api/v1/boards/0:1", 200, JSON, "", None),
            ("PUT", "/api/v1/boards/0:1/outputs/2", 404, JSON, error("no_such_output"), None),
            ("PUT", "/api/v1/boards/0:1/outputs/2", 200, JSON, {**BOARD, "switched_off": [3]},
             None),
            ("PUT", "/api/v1/outputs/heater", 403, JSON, error("locked"), None),
            ("POST", "/api/v1/outputs/heater/toggle", 409, JSON, error("interlocked"), None),
            ("GET", "/api/v1/audit?limit=1", 200, JSON, {"records": [RECORD]}, None),
            ("GET", "/api/v1/boards/0:1?x=1", 409, JSON, error("board_absent"), None),
            ("GET", "/api/v1/relays", 404, JSON, error("not_found"), None),
            ("DELETE", "/api/v1/boards/0:1", 405, {**JSON, "Allow": "GET"},
             error("method_not_allowed"), None),
            ("GET", "/api/v1/boards", 401, {**JSON, "WWW-Authenticate": "Bearer"},
             error("unauthorized"), None),
            ("HEAD", "/api/v1/boards/0:1/outputs", 405, {**JSON, "Allow": "PUT"}, "", None),
            ("HEAD", "/api/v1/relays", 404, JSON, "", None),
            # A method the path lacks, refused before its route was looked up.
            ("DELETE", "/api/v1/boards/0:1", 413, JSON, error("body_too_large"), None),
            ("GET", "/metrics", 200, {"Content-Type": "text/plain; version=0.0.4; charset=utf-8"},
             "mirdaned_boards_present 10\n", None),
            ("GET", "/", 200, {"Content-Type": "text/html; charset=utf-8"}, "<html>", None),
            # Refused:
            ("GET", "/api/v1/boards/0:1", 418, JSON, error("board_absent"),
             "the document lists only"),
            ("GET", "/api/v1/health", 409, JSON, error("board_absent"), "the document lists only"),
            ("GET", "/api/v1/boards/0:1", 200, JSON, {**BOARD, "states": "01000"},
             "at 'states'"),
            ("GET", "/api/v1/boards/0:1", 200, JSON, {**BOARD, "status": "fine"}, "at 'status'"),
            ("GET", "/api/v1/boards/0:1", 200, JSON, UNNAMED, "'name' is a required"),
            ("PUT", "/api/v1/boards/0:1/outputs/2", 200, JSON, BOARD,
             "'switched_off' is a required"),
            ("GET", "/api/v1/boards/0:1", 403, JSON, error("locked"), "at 'error/code'"),
            ("GET", "/api/v1/audit", 200, JSON, {"records": [{**RECORD, "cause": "magic"}]},
             "at 'records/0/cause'"),
            ("GET", "/api/v1/boards", 200, JSON, {"boards": [{"address": "0:1"}]},
             "at 'boards/0'"),
            ("GET", "/api/v1/boards/0:1", 404, JSON, error("no_such_output"), "at 'error/code'"),
            ("GET", "/api/v1/boards/0:1", 409, JSON, {"error": "absent"}, "at 'error'"),
            ("GET", "/api/v1/relays", 404, JSON, {"message": "no"}, "does not match"),
            ("GET", "/", 200, {"Content-Type": "text/html"}, "<html>", "Content-Type 'text/html'"),
            ("GET", "/api/v1/boards/0:1", 200, {"Content-Type": "text/plain"}, "{}",
             "Content-Type 'text/plain'"),
            ("HEAD", "/api/v1/health", 200, JSON, '{"status": "ok"}', "a body on a HEAD answer"),
            ("HEAD", "/api/v1/health", 405, {**JSON, "Allow": "GET"}, "",
             "the document lists only"),
            ("DELETE", "/api/v1/boards/0:1", 405, JSON, error("method_not_allowed"),
             "without the Allow header"),
            ("DELETE", "/api/v1/boards/0:1", 405, {**JSON, "Allow": "GET, PUT"},
             error("method_not_allowed"), "Allow: GET, PUT"),
            ("DELETE", "/api/v1/boards/0:1", 404, JSON, error("not_found"), "answered 405"),
            ("DELETE", "/api/v1/boards/0:1", 200, JSON, BOARD, "answered 405"),
            ("DELETE", "/api/v1/boards/0:1", 413, JSON, {"error": "big"}, "does not match"),
            ("GET", "/api/v1/boards", 401, JSON, error("unauthorized"),
             "without the WWW-Authenticate header"),
        ]
        for method, path, status, fields, body, refusal in cases:
            with self.subTest(method=method, path=path, status=status, body=body):
                answer = (method, path, status, headers(fields), body)
                if refusal is None:
                    api_document().check(*answer)
                else:
                    with self.assertRaises(AssertionError) as raised:
                        api_document().check(*answer)
                    self.assertIn(refusal, str(raised.exception))
                    self.assertIn(f"{method} {path.split('?')[0]} answered {status}",
                                  str(raised.exception))


if __name__ == "__main__":
    unittest.main()
