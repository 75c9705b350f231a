"""mirdaned's systemd unit, its sysusers.d file and the udev rule agree, and systemd takes them.

The unit is the one the build configured (MIRDANED_UNIT_TEMPLATE: its type and watchdog chosen by
whether mirdaned was built with libsystemd, MIRDANED_SYSTEMD), its program made the built
mirdaned as the install would, and checked with systemd-analyze verify; systemd-sysusers makes
the user and group in a scratch root.
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
PACKAGING = SOURCE / "packaging" / "linux"
DAEMON = os.environ["MIRDANED"]
UNIT_TEMPLATE = pathlib.Path(os.environ["MIRDANED_UNIT_TEMPLATE"])
NOTIFIES = os.environ["MIRDANED_SYSTEMD"] == "ON"
# Built with toml++: the unit passes the configuration file, the example the package installs.
CONFIGURES = os.environ.get("MIRDANED_TOML") == "1"
EXAMPLE = PACKAGING / "mirdaned.toml"

HARDENING = {"NoNewPrivileges": "yes", "ProtectSystem": "strict", "PrivateTmp": "yes",
             "ProtectHome": "yes", "DevicePolicy": "closed", "DeviceAllow": "char-hidraw rw",
             "CapabilityBoundingSet": "", "RestrictAddressFamilies": "AF_INET AF_INET6 AF_UNIX"}

# What the daemon may use: descriptors for the default 64 connections and the rest, a memory
# ceiling, the runtime directory its instance lock goes in and the state directory.
BOUNDS = {"LimitNOFILE": "1024", "MemoryMax": "128M", "RuntimeDirectory": "mirdaned",
          "RuntimeDirectoryMode": "0700", "StateDirectory": "mirdaned",
          "StateDirectoryMode": "0700"}

# Started again when it fails; told ready, alive and stopping when it can tell (libsystemd),
# else run as it starts, without a watchdog nothing would ping.
LIFECYCLE = {"Restart": "on-failure", "RestartSec": "2", "NotifyAccess": "main",
             **({"Type": "notify", "WatchdogSec": "30s"} if NOTIFIES else
                {"Type": "exec", "WatchdogSec": "0"})}


def settings(text):
    """key -> value of a unit file (the last one wins, as for systemd's single-value keys)."""
    found = {}
    for line in text.splitlines():
        match = re.match(r"^(\w+)=(.*)$", line)
        if match:
            found[match.group(1)] = match.group(2)
    return found


class Service(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.unit = pathlib.Path(self.folder.name) / "mirdaned.service"
        text = UNIT_TEMPLATE.read_text()
        self.unit.write_text(text.replace("@MIRDANED_PROGRAM@", DAEMON)
                             .replace("@MIRDANED_CONFIG@", str(EXAMPLE)))
        self.settings = settings(self.unit.read_text())

    def tearDown(self):
        self.folder.cleanup()

    def test_systemd_takes_the_unit(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed")
        result = subprocess.run(["systemd-analyze", "verify", str(self.unit)],
                                capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        config = f" --config {EXAMPLE}" if CONFIGURES else ""
        self.assertEqual(self.settings["ExecStart"], DAEMON + config + " $MIRDANED_OPTIONS")
        self.assertEqual(self.settings["ExecStartPre"],
                         f"{DAEMON} --check-config {EXAMPLE} $MIRDANED_OPTIONS" if CONFIGURES
                         else "")

    def check(self, path):
        """mirdaned --check-config PATH, as the unit runs it before the daemon: (status, stdout,
        stderr)."""
        result = subprocess.run([*self.settings["ExecStartPre"].split()[:2], str(path)],
                                capture_output=True, text=True, timeout=60)
        return result.returncode, result.stdout, result.stderr

    def test_the_unit_checks_the_example_it_installs(self):
        if not CONFIGURES:
            self.skipTest("mirdaned is built without toml++")
        self.assertEqual(self.check(EXAMPLE), (0, f"{EXAMPLE}: ok\n", ""))
        # Its examples, uncommented, are a good file too (the token file one of the test's own).
        token = pathlib.Path(self.folder.name) / "dashboard.token"
        token.write_text("a-token-for-the-example\n")
        token.chmod(0o600)
        text = re.sub(r'"/etc/mirdaned/[\w.]*token"', f'"{token}"', EXAMPLE.read_text())
        uncommented = pathlib.Path(self.folder.name) / "uncommented.toml"
        uncommented.write_text(re.sub(r"^#(?=[^\s#])", "", text, flags=re.M))
        self.assertIn('\n[[interlock]]\n', uncommented.read_text())
        self.assertEqual(self.check(uncommented), (0, f"{uncommented}: ok\n", ""))
        # A fault stops it: status 2, and one line naming the file, the line and the key.
        bad = pathlib.Path(self.folder.name) / "bad.toml"
        bad.write_text('[boards."0:1"]\nname = "bench"\n[boards."0:1".outputs.7]\nlocked = true\n')
        self.assertEqual(self.check(bad), (2, "", f'mirdaned: {bad}:3: boards."0:1".outputs.7: '
                                                  "board 0:1 has 5 outputs (1-5)\n"))

    def test_every_placeholder_is_filled(self):
        self.assertEqual(re.findall(r"@\w+@", self.unit.read_text()), [])

    def test_lifecycle(self):
        for key, value in LIFECYCLE.items():
            self.assertEqual(self.settings.get(key), value, key)

    def test_hardening(self):
        for key, value in HARDENING.items():
            self.assertEqual(self.settings.get(key), value, key)

    def test_bounds_and_runtime_directory(self):
        for key, value in BOUNDS.items():
            self.assertEqual(self.settings.get(key), value, key)
        # The descriptors fit the default connection limit with room for the rest.
        help_text = subprocess.run([DAEMON, "--help"], capture_output=True, text=True,
                                   check=True).stdout
        default = int(re.search(r"--max-connections.*?\(default (\d+)\)", help_text,
                                re.S).group(1))
        self.assertGreaterEqual(int(self.settings["LimitNOFILE"]), 2 * default + 64)

    def test_the_user_is_in_the_group_the_udev_rule_gives_the_boards(self):
        rule = (PACKAGING / "70-mirdane.rules").read_text()
        group = re.search(r'GROUP="(\w+)"', rule).group(1)
        self.assertEqual(self.settings["Group"], group)
        if not shutil.which("systemd-sysusers"):
            self.skipTest("systemd-sysusers is not installed")
        root = pathlib.Path(self.folder.name) / "root"
        (root / "etc").mkdir(parents=True)
        result = subprocess.run(["systemd-sysusers", f"--root={root}",
                                 str(PACKAGING / "mirdane.sysusers")],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        groups = {line.split(":")[0]: line.split(":")[3].split(",")
                  for line in (root / "etc/group").read_text().splitlines()}
        users = {line.split(":")[0]: line.split(":")
                 for line in (root / "etc/passwd").read_text().splitlines()}
        self.assertIn(self.settings["User"], users)
        self.assertIn(self.settings["User"], groups[group])
        self.assertEqual(users[self.settings["User"]][6], "/usr/sbin/nologin")


class ManualPage(unittest.TestCase):
    """docs/mirdaned.8 has an entry for every option --help lists, and no other; man renders it
    without a warning."""

    def test_options_match_the_program(self):
        help_text = subprocess.run([DAEMON, "--help"], capture_output=True, text=True,
                                   check=True).stdout
        offered = set(re.findall(r"(?<![\w-])(--[a-z][a-z-]+)", help_text))
        page = (SOURCE / "docs" / "mirdaned.8").read_text()
        options = page.split("\n.SH OPTIONS\n", 1)[1].split("\n.SH ", 1)[0].splitlines()
        heads = [options[i + 1] for i, line in enumerate(options[:-1]) if line == ".TP"]
        documented = set(re.findall(r"(--[a-z][a-z-]+)", " ".join(heads).replace("\\-", "-")))
        self.assertEqual(documented, offered)

    def test_man_renders_it(self):
        if not shutil.which("man"):
            self.skipTest("man is not installed")
        result = subprocess.run(["man", "--warnings", "-l", str(SOURCE / "docs" / "mirdaned.8")],
                                capture_output=True, text=True, env={**os.environ, "MANPAGER": "cat"})
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertIn("mirdaned", result.stdout)


if __name__ == "__main__":
    unittest.main()
