#!/usr/bin/env python3
"""The .deb, built as the README says and read back.

    deb_test.py build      cmake --preset deb ... cpack --preset deb (build/deb)
    deb_test.py contents   every file and link in the package, exactly
    deb_test.py control    the control fields, the dependencies, shlibs and the ldconfig trigger
    deb_test.py lintian    Debian's lintian: no error, and no warning beyond the accepted ones
"""
import pathlib
import re
import subprocess
import sys

from readme_run import SOURCE, Checks, run, run_snippet

VERSION = (SOURCE / "VERSION").read_text().split()[0]
MAJOR = VERSION.split(".")[0]
BUILD = SOURCE / "build" / "deb"

# What the single-package layout (packaging/linux/deb.cmake says why) makes lintian warn about.
ACCEPTED_WARNINGS = {
    "link-to-shared-library-in-wrong-package",  # the .so links sit beside the libraries
    "package-name-doesnt-match-sonames",  # one package "mirdane", not libmirdane1 + libmirdane-sim1
    "no-manual-page",  # mirdane --help is the program's manual
}


def cache(name):
    text = (BUILD / "CMakeCache.txt").read_text()
    return re.search(rf"^{name}:\w+=(.*)$", text, re.MULTILINE).group(1)


def package():
    architecture = run(["dpkg", "--print-architecture"], SOURCE, check=True).stdout.strip()
    return BUILD / f"mirdane_{VERSION}_{architecture}.deb"


def dpkg_deb(*arguments):
    return run(["dpkg-deb", *arguments, package()], SOURCE, check=True).stdout


def build():
    package().unlink(missing_ok=True)
    run_snippet("linux/build-deb.sh", SOURCE, check=True)
    if not package().is_file():
        sys.exit(f"{package()} was not made")


def contents():
    checks = Checks()
    lib = "usr/" + cache("CMAKE_INSTALL_LIBDIR")
    expected = {"usr/bin/mirdane", "usr/include/mirdane.h", "usr/lib/udev/rules.d/70-mirdane.rules",
                "usr/share/doc/mirdane/copyright", "usr/share/doc/mirdane/changelog.gz",
                f"{lib}/pkgconfig/mirdane.pc", f"{lib}/pkgconfig/mirdane-sim.pc",
                f"{lib}/cmake/mirdane/mirdaneConfig.cmake",
                f"{lib}/cmake/mirdane/mirdaneConfigVersion.cmake",
                f"{lib}/cmake/mirdane/mirdaneTargets.cmake",
                f"{lib}/cmake/mirdane/mirdaneTargets-release.cmake"}
    if (SOURCE / "include" / "mirdane_sim.h").exists():
        expected.add("usr/include/mirdane_sim.h")
    if cache("MIRDANE_BUILD_DAEMON") == "ON":
        expected |= {"usr/bin/mirdaned", "usr/lib/systemd/system/mirdaned.service",
                     "usr/lib/sysusers.d/mirdane.conf"}
    for name in ("mirdane", "mirdane-sim"):
        expected |= {f"{lib}/lib{name}.so.{VERSION}",
                     f"{lib}/lib{name}.so.{MAJOR} -> lib{name}.so.{VERSION}",
                     f"{lib}/lib{name}.so -> lib{name}.so.{MAJOR}"}
    listed = set()
    for line in dpkg_deb("--contents").splitlines():
        mode, owner, _, _, _, path = line.split(None, 5)
        if not mode.startswith("d"):
            listed.add(path.removeprefix("./"))
        checks.equal(f"owner of {path}", owner, "root/root")
    checks.equal("files and links missing", sorted(expected - listed), [])
    checks.equal("files and links not expected", sorted(listed - expected), [])
    checks.finish()


def control():
    checks = Checks()
    fields = dict(re.findall(r"^(\S+): (.*)$", dpkg_deb("--field"), re.MULTILINE))
    for field, value in [("Package", "mirdane"), ("Version", VERSION), ("Section", "electronics"),
                         ("Priority", "optional"),
                         ("Maintainer", cache("MIRDANE_PACKAGE_MAINTAINER")),
                         ("Description", "drive five- and nine-output USB relay boards")]:
        checks.equal(f"field {field}", fields.get(field), value)
    depends = [d.split()[0] for d in fields.get("Depends", "").split(", ")]
    # Read from the binaries by dpkg-shlibdeps: the C library at least, and nothing of our own.
    checks.true(f"Depends {depends} names libc6", "libc6" in depends)
    checks.true(f"Depends {depends} names only system libraries",
                not any(d.startswith("libmirdane") or d == "mirdane" for d in depends))
    shlibs = run(["dpkg-deb", "--info", package(), "shlibs"], SOURCE, check=True).stdout
    checks.equal("shlibs", sorted(shlibs.splitlines()),
                 [f"libmirdane {MAJOR} mirdane (>= {VERSION})",
                  f"libmirdane-sim {MAJOR} mirdane (>= {VERSION})"])
    triggers = run(["dpkg-deb", "--info", package(), "triggers"], SOURCE, check=True).stdout
    checks.equal("triggers", triggers, "activate-noawait ldconfig\n")
    checks.finish()


def lintian():
    checks = Checks()
    run(["bash", "-c", "source scripts/require-packages.sh && require_packages lintian"], SOURCE,
        check=True)
    # Root is how the suite runs here; lintian only warns about it.
    result = run(["lintian", "--allow-root", "--display-level", ">=warning", package()], SOURCE)
    tags = re.findall(r"^([EW]): mirdane: (\S+)", result.stdout, re.MULTILINE)
    checks.equal("lintian errors", [tag for kind, tag in tags if kind == "E"], [])
    checks.equal("lintian warnings not accepted",
                 sorted({tag for kind, tag in tags if kind == "W"} - ACCEPTED_WARNINGS), [])
    # 0: nothing at error level; 1: errors (listed above); anything else: lintian did not run.
    checks.true("lintian ran", result.returncode in (0, 1))
    checks.finish()


def main(argv):
    commands = {"build": build, "contents": contents, "control": control, "lintian": lintian}
    if len(argv) != 2 or argv[1] not in commands:
        sys.exit(__doc__)
    commands[argv[1]]()


if __name__ == "__main__":
    main(sys.argv)
