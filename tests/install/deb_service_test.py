#!/usr/bin/env python3
"""What the .deb's maintainer scripts do with mirdaned.service, without touching this machine.

    deb_service_test.py scripts    the packaged scripts, run with every command they call
                                   replaced by one that records it: each dpkg step, with systemd
                                   and udev running or not, makes exactly the expected calls;
                                   sh -n and shellcheck find nothing
    deb_service_test.py lifecycle  dpkg installs the package into a throwaway root, upgrades it to
                                   a rebuilt one (before and after the administrator enables the
                                   unit), removes and purges it: the enablement is kept as the
                                   administrator left it, and purge leaves no file of ours
"""
import pathlib
import re
import socket
import subprocess
import sys
import tempfile

from deb_test import VERSION, package
from readme_run import SOURCE, Checks, run

UNIT = "mirdaned.service"
STUBBED = ("systemctl", "deb-systemd-invoke", "deb-systemd-helper", "systemd-sysusers", "udevadm")
# deb-systemd-helper answers as it would with the unit new to this system, enabled by the
# administrator, or installed before and left disabled.
DSH_STATES = {"new": ("1", "1"), "enabled": ("0", "0"), "disabled": ("0", "1")}

STUB = """#!/bin/sh
printf '%s\\n' "{name} $*" >> "$STUB_LOG"
case "{name} $*" in
  "deb-systemd-helper debian-installed "*) exit "$STUB_DEBIAN_INSTALLED" ;;
  "deb-systemd-helper --quiet was-enabled "*) exit "$STUB_WAS_ENABLED" ;;
esac
exit 0
"""

SYSUSERS = "systemd-sysusers mirdane.conf"
RELOAD = "systemctl --system daemon-reload"
UDEV = ["udevadm control --reload-rules", "udevadm trigger --subsystem-match=hidraw --action=change"]
DSH = "deb-systemd-helper"
ENABLE = [f"{DSH} debian-installed {UNIT}", f"{DSH} --quiet was-enabled {UNIT}",
          f"{DSH} enable {UNIT}", f"{DSH} update-state {UNIT}"]
KEEP_DISABLED = [f"{DSH} debian-installed {UNIT}", f"{DSH} --quiet was-enabled {UNIT}",
                 f"{DSH} update-state {UNIT}"]
FIRST = [f"{DSH} debian-installed {UNIT}", f"{DSH} update-state {UNIT}"]

# (what, script, arguments, deb-systemd-helper's state, systemd and udev running, expected calls)
CASES = [
    ("install", "postinst", ["configure", ""], "new", True,
     [SYSUSERS, *FIRST, RELOAD, *UDEV]),
    ("install without systemd or udev", "postinst", ["configure", ""], "new", False,
     [SYSUSERS, *FIRST]),
    ("upgrade, enabled", "postinst", ["configure", VERSION], "enabled", True,
     [SYSUSERS, *ENABLE, RELOAD, f"deb-systemd-invoke try-restart {UNIT}", *UDEV]),
    ("upgrade, left disabled", "postinst", ["configure", VERSION], "disabled", True,
     [SYSUSERS, *KEEP_DISABLED, RELOAD, f"deb-systemd-invoke try-restart {UNIT}", *UDEV]),
    ("upgrade without systemd or udev", "postinst", ["configure", VERSION], "enabled", False,
     [SYSUSERS, *ENABLE]),
    ("remove failed after prerm", "postinst", ["abort-remove"], "enabled", True,
     [*ENABLE, RELOAD, f"deb-systemd-invoke start {UNIT}"]),
    ("upgrade: old prerm", "prerm", ["upgrade", VERSION], "enabled", True, []),
    ("remove", "prerm", ["remove"], "enabled", True, [f"deb-systemd-invoke stop {UNIT}"]),
    ("remove without systemd", "prerm", ["remove"], "enabled", False, []),
    ("remove", "postrm", ["remove"], "enabled", True, [UDEV[0], RELOAD]),
    ("remove without systemd or udev", "postrm", ["remove"], "enabled", False, []),
    ("upgrade: old postrm", "postrm", ["upgrade", VERSION], "enabled", True, []),
    ("purge", "postrm", ["purge"], "enabled", False, [f"{DSH} purge {UNIT}"]),
]


def control_scripts(folder):
    """The packaged maintainer scripts, extracted into FOLDER (a missing one: empty)."""
    run(["dpkg-deb", "--control", package(), folder], SOURCE, check=True)
    scripts = {name: pathlib.Path(folder) / name for name in ("postinst", "prerm", "postrm")}
    return {name: path.read_text() if path.exists() else "" for name, path in scripts.items()}


def scripts():
    checks = Checks()
    run(["bash", "-c", "source scripts/require-packages.sh && require_packages shellcheck"],
        SOURCE, check=True)
    with tempfile.TemporaryDirectory() as temporary:
        folder = pathlib.Path(temporary)
        packaged = control_scripts(folder / "control")
        for name in packaged:
            path = folder / "control" / name
            checks.true(f"the package has a {name}", path.is_file())
            checks.equal(f"sh -n {name}", run(["sh", "-n", path], folder).returncode, 0)
            checks.equal(f"shellcheck {name}",
                         run(["shellcheck", "--shell=sh", path], folder).returncode, 0)
        stubs = folder / "stubs"
        stubs.mkdir()
        for name in STUBBED:
            (stubs / name).write_text(STUB.format(name=name))
            (stubs / name).chmod(0o755)
        for index, (what, script, arguments, state, running, expected) in enumerate(CASES):
            case = folder / f"case{index}"
            # The script as packaged, asking about systemd and udev in this folder, not in /run;
            # it must name no other place of this machine's /run.
            text = packaged[script].replace("/run/systemd/system", f"{case}/run/systemd/system")
            text = text.replace("/run/udev/control", f"{case}/run/udev/control")
            checks.true(f"{script} asks /run only about systemd and udev",
                        not re.search(r"(?<![\w/.-])/run/", text))
            if running:
                (case / "run" / "systemd" / "system").mkdir(parents=True)
                (case / "run" / "udev").mkdir(parents=True)
                with socket.socket(socket.AF_UNIX) as control:
                    control.bind(str(case / "run" / "udev" / "control"))
            case.mkdir(exist_ok=True)
            (case / script).write_text(text)
            # Purge removes the state directory below DPKG_ROOT: here this folder, never /var.
            state_file = case / "var" / "lib" / "mirdaned" / "state.json"
            state_file.parent.mkdir(parents=True)
            state_file.write_text("{}\n")
            installed, was_enabled = DSH_STATES[state]
            env = {"PATH": f"{stubs}:/usr/bin:/bin", "STUB_LOG": str(case / "calls"),
                   "STUB_DEBIAN_INSTALLED": installed, "STUB_WAS_ENABLED": was_enabled}
            if script == "postrm" and arguments == ["purge"]:
                env["DPKG_ROOT"] = str(case)
            result = subprocess.run(["sh", case / script, *arguments], env=env, text=True,
                                    capture_output=True)
            label = f"{what}: {script} {' '.join(arguments)}"
            checks.equal(f"{label}: exit status", result.returncode, 0)
            calls = (case / "calls").read_text().splitlines() if (case / "calls").exists() else []
            checks.equal(f"{label}: calls", calls, expected)
            checks.equal(f"{label}: /var/lib/mirdaned kept", state_file.exists(),
                         arguments != ["purge"])
    checks.finish()


# Stand-ins that keep dpkg's run of the scripts inside the throwaway root: the real
# deb-systemd-helper and systemd-sysusers only when told to work there; the rest must not be called.
GUARD = """#!/bin/sh
printf '%s\\n' "{name} $*" >> "{log}"
{guard}
"""
GUARDS = {
    "deb-systemd-helper": '[ "$DPKG_ROOT" = "{root}" ] && exec /usr/bin/deb-systemd-helper "$@"',
    "systemd-sysusers": '[ "$1" = "--root={root}" ] && exec /usr/bin/systemd-sysusers "$@"',
}


def files_in(root):
    """Every file and link below ROOT (dpkg's own database left out), relative to it."""
    return {str(path.relative_to(root)) for path in root.rglob("*")
            if not path.is_dir() or path.is_symlink()} - {
        str(path.relative_to(root)) for path in (root / "var" / "lib" / "dpkg").rglob("*")}


def rebuilt(folder, version):
    """The package again, as VERSION."""
    tree = folder / f"tree-{version}"
    run(["dpkg-deb", "--raw-extract", package(), tree], folder, check=True)
    control = tree / "DEBIAN" / "control"
    control.write_text(re.sub(r"^Version: .*$", f"Version: {version}", control.read_text(),
                              flags=re.MULTILINE))
    target = folder / f"mirdane_{version}.deb"
    run(["dpkg-deb", "--root-owner-group", "--build", tree, target], folder, check=True)
    return target


def lifecycle():
    checks = Checks()
    run(["bash", "-c", "source scripts/require-packages.sh && require_packages systemd"], SOURCE,
        check=True)
    with tempfile.TemporaryDirectory() as temporary:
        folder = pathlib.Path(temporary)
        root = folder / "root"
        for sub in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "etc"):
            (root / sub).mkdir(parents=True)
        (root / "var" / "lib" / "dpkg" / "status").touch()
        log = folder / "calls"
        stubs = folder / "stubs"
        stubs.mkdir()
        for name in STUBBED:
            guard = GUARDS.get(name, "").format(root=root)
            (stubs / name).write_text(GUARD.format(name=name, log=log, guard=guard) + "exit 99\n")
            (stubs / name).chmod(0o755)
        upgrade = rebuilt(folder, f"{VERSION}+rebuilt1")
        link = root / "etc" / "systemd" / "system" / "multi-user.target.wants" / UNIT
        env = {"PATH": f"{stubs}:/usr/sbin:/usr/bin:/sbin:/bin"}

        def dpkg(*arguments):
            log.write_text("")
            result = run(["dpkg", f"--root={root}", "--force-script-chrootless", "--force-depends",
                          *arguments], folder, env)
            checks.equal(f"dpkg {arguments[0]}: exit status", result.returncode, 0)
            calls = log.read_text().splitlines()
            # With another root, nothing is asked of this machine's systemd or udev.
            checks.equal(f"dpkg {arguments[0]}: calls to systemctl, deb-systemd-invoke, udevadm",
                         [c for c in calls if c.split()[0] not in GUARDS], [])
            return calls

        def status():
            result = run(["dpkg-query", f"--root={root}", "--show",
                          "--showformat=${db:Status-Status} ${Version}", "mirdane"], folder)
            return result.stdout if result.returncode == 0 else "not known"

        before = files_in(root)
        calls = dpkg("--install", package())
        checks.equal("install", status(), f"installed {VERSION}")
        passwd, group = (root / "etc" / "passwd", root / "etc" / "group")
        checks.true(f"install: the user is made ({calls})",
                    passwd.exists() and "mirdaned:" in passwd.read_text())
        checks.true("install: the group is made", group.exists() and re.search(
            r"^mirdane:.*:mirdaned$", group.read_text(), re.MULTILINE))
        checks.true("install: mirdaned.service not enabled", not link.is_symlink())
        dpkg("--install", upgrade)
        checks.equal("upgrade", status(), f"installed {VERSION}+rebuilt1")
        checks.true("upgrade: mirdaned.service left disabled", not link.is_symlink())
        run(["/usr/bin/systemctl", f"--root={root}", "enable", UNIT], folder, check=True)
        checks.true("systemctl enable made the link", link.is_symlink())
        dpkg("--install", upgrade)
        checks.true("upgrade: mirdaned.service left enabled", link.is_symlink())
        listed = run(["dpkg-query", f"--root={root}", "--listfiles", "mirdane"], folder).stdout
        packaged = [line for line in listed.splitlines() if (root / line.lstrip("/")).is_file()]
        checks.true("the package's files are listed", "/usr/bin/mirdaned" in packaged)
        dpkg("--remove", "mirdane")
        checks.equal("remove", status(), f"config-files {VERSION}+rebuilt1")
        # Its configuration files are the administrator's: removal keeps them, purge does not.
        conffiles = run(["dpkg-deb", "--info", package(), "conffiles"], folder).stdout.split()
        checks.equal("remove: files of the package left", [
            path for path in packaged
            if (root / path.lstrip("/")).exists() and path not in conffiles], [])
        for path in conffiles:
            checks.true(f"remove: {path} kept", (root / path.lstrip("/")).is_file())
        # What the daemon keeps, where systemd makes its StateDirectory.
        (root / "var" / "lib" / "mirdaned").mkdir(parents=True)
        (root / "var" / "lib" / "mirdaned" / "state.json").write_text("{}\n")
        dpkg("--purge", "mirdane")
        checks.equal("purge", status(), "not known")
        # systemd-sysusers' files stay: Debian keeps system users.
        users = {"etc/passwd", "etc/group", "etc/shadow", "etc/gshadow", "etc/.pwd.lock"}
        checks.equal("purge: files and links left", sorted(files_in(root) - before - users), [])
    checks.finish()


def main(argv):
    commands = {"scripts": scripts, "lifecycle": lifecycle}
    if len(argv) != 2 or argv[1] not in commands:
        sys.exit(__doc__)
    commands[argv[1]]()


if __name__ == "__main__":
    main(sys.argv)
