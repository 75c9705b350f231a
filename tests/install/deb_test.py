#!/usr/bin/env python3
"""The .deb, built as the README says and read back.

    deb_test.py build      cmake --preset deb ... cpack --preset deb (build/deb)
    deb_test.py contents   every file and link in the package, exactly
    deb_test.py control    the control fields, the dependencies, shlibs and the ldconfig trigger
    deb_test.py licence    the copyright file: LICENSE in Debian's machine-readable form; SPDX ids
    deb_test.py lintian    Debian's lintian: no error, and no warning beyond the accepted ones
"""
import io
import pathlib
import re
import subprocess
import sys
import tarfile

from readme_run import SOURCE, Checks, run, run_snippet

VERSION = (SOURCE / "VERSION").read_text().split()[0]
MAJOR = VERSION.split(".")[0]
BUILD = SOURCE / "build" / "deb"

# What the single-package layout (packaging/linux/deb.cmake says why) makes lintian warn about.
ACCEPTED_WARNINGS = {
    "link-to-shared-library-in-wrong-package",  # the .so links sit beside the libraries
    "package-name-doesnt-match-sonames",  # one package "mirdane", not libmirdane1 + libmirdane-sim1
}


def cache(name):
    text = (BUILD / "CMakeCache.txt").read_text()
    return re.search(rf"^{name}:\w+=(.*)$", text, re.MULTILINE).group(1)


def configures():
    """True when the packaged mirdaned reads a configuration file (built with toml++)."""
    return (BUILD / "bin" / "mirdaned").is_file() and cache("MIRDANED_TOML") == "ON"


def package():
    architecture = run(["dpkg", "--print-architecture"], SOURCE, check=True).stdout.strip()
    return BUILD / f"mirdane_{VERSION}_{architecture}.deb"


def dpkg_deb(*arguments):
    return run(["dpkg-deb", *arguments, package()], SOURCE, check=True).stdout


def packaged_file(path):
    """The text of PATH (e.g. usr/share/doc/mirdane/copyright) inside the package."""
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", package()], capture_output=True,
                          check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as archive:
        return archive.extractfile("./" + path).read().decode()


def build():
    package().unlink(missing_ok=True)
    run_snippet("linux/build-deb.sh", SOURCE, check=True)
    if not package().is_file():
        sys.exit(f"{package()} was not made")


def contents():
    checks = Checks()
    lib = "usr/" + cache("CMAKE_INSTALL_LIBDIR")
    expected = {"usr/bin/mirdane", "usr/share/man/man1/mirdane.1.gz", "usr/include/mirdane.h", "usr/lib/udev/rules.d/70-mirdane.rules",
                "usr/share/doc/mirdane/copyright", "usr/share/doc/mirdane/changelog.gz",
                f"{lib}/pkgconfig/mirdane.pc", f"{lib}/pkgconfig/mirdane-sim.pc",
                f"{lib}/cmake/mirdane/mirdaneConfig.cmake",
                f"{lib}/cmake/mirdane/mirdaneConfigVersion.cmake",
                f"{lib}/cmake/mirdane/mirdaneTargets.cmake",
                f"{lib}/cmake/mirdane/mirdaneTargets-release.cmake"}
    if (SOURCE / "include" / "mirdane_sim.h").exists():
        expected.add("usr/include/mirdane_sim.h")
    if (BUILD / "bin" / "mirdaned").is_file():
        expected |= {"usr/bin/mirdaned", "usr/lib/systemd/system/mirdaned.service",
                     "usr/lib/sysusers.d/mirdane.conf", "usr/share/man/man8/mirdaned.8.gz"}
        if configures():
            expected.add("etc/mirdaned/mirdaned.toml")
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
    # The maintainer scripts use deb-systemd-helper and deb-systemd-invoke.
    checks.true(f"Depends {depends} names init-system-helpers", "init-system-helpers" in depends)
    checks.true(f"Depends {depends} names only system libraries",
                not any(d.startswith("libmirdane") or d == "mirdane" for d in depends))
    shlibs = run(["dpkg-deb", "--info", package(), "shlibs"], SOURCE, check=True).stdout
    checks.equal("shlibs", sorted(shlibs.splitlines()),
                 [f"libmirdane {MAJOR} mirdane (>= {VERSION})",
                  f"libmirdane-sim {MAJOR} mirdane (>= {VERSION})"])
    triggers = run(["dpkg-deb", "--info", package(), "triggers"], SOURCE, check=True).stdout
    checks.equal("triggers", triggers, "activate-noawait ldconfig\n")
    if configures():
        # The configuration file is the administrator's: kept across upgrades, all commented out
        # as shipped, and passed by the unit after it is checked.
        conffiles = run(["dpkg-deb", "--info", package(), "conffiles"], SOURCE, check=True).stdout
        checks.equal("conffiles", conffiles, "/etc/mirdaned/mirdaned.toml\n")
        example = packaged_file("etc/mirdaned/mirdaned.toml")
        checks.equal("the packaged mirdaned.toml",
                     example, (SOURCE / "packaging/linux/mirdaned.toml").read_text())
        unit = packaged_file("usr/lib/systemd/system/mirdaned.service")
        for line in ("ExecStartPre=/usr/bin/mirdaned --check-config /etc/mirdaned/mirdaned.toml "
                     "$MIRDANED_OPTIONS",
                     "ExecStart=/usr/bin/mirdaned --config /etc/mirdaned/mirdaned.toml "
                     "$MIRDANED_OPTIONS", "StateDirectory=mirdaned"):
            checks.true(f"the unit says {line}", f"\n{line}\n" in unit)
    checks.finish()


def licence():
    checks = Checks()
    copyright_file = packaged_file("usr/share/doc/mirdane/copyright")
    header, files = copyright_file.split("\n\n", 1)
    checks.true("copyright: machine-readable format header", header.startswith(
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
    fields = dict(re.findall(r"^(\S+): (.*)$", files, re.MULTILINE))
    checks.equal("copyright: Files", fields.get("Files"), "*")
    checks.equal("copyright: Copyright", fields.get("Copyright"), "2026 the mirdane authors")
    checks.equal("copyright: License (Debian's name for MIT)", fields.get("License"), "Expat")
    # The licence text, unfolded, is LICENSE's own below its copyright line.
    folded = files.split("\nLicense: Expat\n", 1)[1]
    text = "".join("\n" if line == " ." else line[1:] + "\n" for line in folded.splitlines())
    licence_file = (SOURCE / "LICENSE").read_text()
    checks.true("LICENSE names the authors",
                "Copyright (c) 2026 the mirdane authors\n" in licence_file)
    checks.equal("copyright: the licence text",
                 text.strip(), licence_file.split("the mirdane authors\n", 1)[1].strip())
    lib = "usr/" + cache("CMAKE_INSTALL_LIBDIR")
    for path in (f"{lib}/pkgconfig/mirdane.pc", f"{lib}/pkgconfig/mirdane-sim.pc",
                 f"{lib}/cmake/mirdane/mirdaneConfig.cmake"):
        checks.true(f"{path} says SPDX-License-Identifier: MIT",
                    "SPDX-License-Identifier: MIT\n" in packaged_file(path))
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
    commands = {"build": build, "contents": contents, "control": control, "licence": licence,
                "lintian": lintian}
    if len(argv) != 2 or argv[1] not in commands:
        sys.exit(__doc__)
    commands[argv[1]]()


if __name__ == "__main__":
    main(sys.argv)
