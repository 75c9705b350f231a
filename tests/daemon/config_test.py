"""mirdaned --config on a running daemon: SIGHUP reads the file again; a file with a fault keeps
the rules in force and the log names its line and key.

Each test starts its own daemon on a free loopback port, with its configuration file and its state
directory in a temporary folder of its own.
"""
import os
import pathlib
import re
import signal
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_process import Daemon, wait_until  # noqa: E402


def rules(board_name):
    return f'[boards."0:1"]\nname = "{board_name}"\n[boards."0:1".outputs.1]\nname = "heater"\n'


class Reload(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.config = pathlib.Path(self.folder.name) / "mirdaned.toml"

    def tearDown(self):
        self.folder.cleanup()

    def board_name_after_a_switch(self, daemon):
        """The board's name as the rules in force give it, once a command made it publish."""
        status, body = daemon.json("PUT", "/api/v1/boards/0:1/outputs/2", {"on": True})
        self.assertEqual(status, 200, body)
        status, body = daemon.json("PUT", "/api/v1/boards/0:1/outputs/2", {"on": False})
        self.assertEqual(status, 200, body)
        return daemon.json("GET", "/api/v1/boards/0:1")[1]["name"]

    def test_sighup_reads_the_file_again_and_a_bad_one_keeps_the_rules(self):
        self.config.write_text(rules("bench"))
        daemon = Daemon("--fresh", "--config", str(self.config), "--state-dir",
                        os.path.join(self.folder.name, "state"))
        try:
            self.assertEqual(self.board_name_after_a_switch(daemon), "bench")
            # A fault: one line naming the file, the line and the key; the rules stay.
            self.config.write_text(rules("bench") + '[boards."0:1".outputs.7]\nlocked = true\n')
            daemon.process.send_signal(signal.SIGHUP)
            line = daemon.wait_for_log(r"the rules in force are kept")
            self.assertIn(f'{self.config}:5: boards."0:1".outputs.7: board 0:1 has 5 outputs '
                          "(1-5); the rules in force are kept", line)
            self.assertEqual(self.board_name_after_a_switch(daemon), "bench")
            # A good one replaces them.
            self.config.write_text(rules("lab"))
            daemon.process.send_signal(signal.SIGHUP)
            daemon.wait_for_log(re.escape(f"read {self.config} again"))
            wait_until(lambda: self.board_name_after_a_switch(daemon) == "lab",
                       "the new rules in force")
        finally:
            status = daemon.stop()
        self.assertEqual(status, 0, daemon.lines)
        self.assertEqual(daemon.sanitizer_reports(), [])


class ReadmeExample(unittest.TestCase):
    """The README's example file: it passes --check-config, and its rules hold on a daemon."""

    def test_the_example_file(self):
        sys.path.insert(0, os.path.join(os.environ["MIRDANE_SOURCE"], "tests", "readme"))
        from extract_snippet import snippet
        example = snippet(os.path.join(os.environ["MIRDANE_SOURCE"], "README.md"),
                          "daemon/mirdaned.toml")
        with tempfile.TemporaryDirectory() as folder:
            config = pathlib.Path(folder) / "mirdaned.toml"
            config.write_text(example)
            for name in ("dashboard", "blinds"):
                token = pathlib.Path(folder) / f"{name}.token"
                token.write_text(f"{name}-secret-0123456789\n")
                token.chmod(0o600)
            daemon = Daemon("--fresh", "--config", str(config), "--state-dir",
                            os.path.join(folder, "state"))
            try:
                def as_holder(name):
                    return {"Authorization": f"Bearer {name}-secret-0123456789"}

                status, body = daemon.json("PUT", "/api/v1/outputs/blind-up", {"on": True},
                                           headers=as_holder("blinds"))
                self.assertEqual((status, body["output_names"][:3]),
                                 (200, ["heater", "blind-up", "blind-down"]), body)
                status, body = daemon.json("PUT", "/api/v1/outputs/blind-down", {"on": True},
                                           headers=as_holder("blinds"))
                self.assertEqual((status, body["error"]["code"]), (409, "interlocked"), body)
                self.assertIn("output 0:1/2 (blind-up)", body["error"]["message"])
                for holder, path in (("dashboard", "/api/v1/outputs/heater"),
                                     ("blinds", "/api/v1/outputs/heater")):
                    status, body = daemon.json("PUT", path, {"on": True},
                                               headers=as_holder(holder))
                    self.assertEqual((status, body["error"]["code"]), (403, "forbidden"), body)
                status, body = daemon.json("GET", "/api/v1/audit",
                                           headers=as_holder("dashboard"))
                self.assertEqual(status, 200, body)
                causes = [(r["name"], r["to"], r["refused"], r["by"].split()[0])
                          for r in body["records"]]
                self.assertIn(("blind-up", 1, None, "blinds"), causes)
                self.assertIn(("blind-down", 1, "interlocked", "blinds"), causes)
                self.assertIn(("heater", 1, "forbidden", "dashboard"), causes)
            finally:
                status = daemon.stop()
            self.assertEqual(status, 0, daemon.lines)
            self.assertEqual(daemon.sanitizer_reports(), [])


if __name__ == "__main__":
    unittest.main()
