#!/usr/bin/env python3
"""The README's "C on Windows" quick start, done in a copy of the unpacked zip.

    readme_c_quick_start.py UNPACKED WORK C_COMPILER [EMULATOR]

relay.c and the MinGW-w64 compile line come from README.md; the compile line's compiler name is
made to mean C_COMPILER, the toolchain's own. relay.exe then runs (through EMULATOR, Wine, when
cross-built) against the zip's mirdane.dll, which finds no board here, and in a folder of its
own against mirdane-sim.dll copied in as mirdane.dll.
"""
import os
import pathlib
import shutil
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "install"))
from readme_run import Checks, extract_snippet, README, run, run_snippet  # noqa: E402

COMPILER_NAME = "x86_64-w64-mingw32-gcc"
NOT_CONNECTED = "board 0:1 is not connected\n"
OUTPUT_3_ON = "output 1 off\noutput 2 off\noutput 3 on\noutput 4 off\noutput 5 off\n"


def main(unpacked, work, compiler, emulator=None):
    checks = Checks()
    work = pathlib.Path(work)
    shutil.rmtree(work, ignore_errors=True)
    folder = work / "mirdane"
    # What a user unpacked, without the load probe the package test put there.
    shutil.copytree(unpacked, folder, ignore=shutil.ignore_patterns("package_load_probe.exe"))
    (folder / "relay.c").write_text(extract_snippet.snippet(README, "linux/relay.c"))

    tools = work / "tools"
    tools.mkdir()
    (tools / COMPILER_NAME).symlink_to(compiler)
    path = {"PATH": f"{tools}{os.pathsep}{os.environ['PATH']}"}
    # The compile line's warnings would show on its error output.
    checks.outcome("the README's MinGW-w64 compile line",
                   run_snippet("windows/relay-mingw.sh", folder, path), 0, "", "")
    checks.true("the compile line made relay.exe", (folder / "relay.exe").is_file())
    if checks.failures:
        checks.finish()

    launch = [emulator] if emulator else []
    # Text mode: the program's CRLF line ends read as "\n".
    checks.outcome("relay.exe on the zip's mirdane.dll, no board present",
                   run(launch + ["relay.exe"], folder), 1, "", NOT_CONNECTED)

    simulated = work / "simulated"
    simulated.mkdir()
    shutil.copy(folder / "relay.exe", simulated)
    shutil.copy(folder / "mirdane-sim.dll", simulated / "mirdane.dll")
    checks.outcome("relay.exe on the zip's mirdane-sim.dll copied in as mirdane.dll",
                   run(launch + ["relay.exe"], simulated), 0, OUTPUT_3_ON, "")
    checks.finish()


if __name__ == "__main__":
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    main(*sys.argv[1:])
