#!/usr/bin/env python3
"""Building from source with nothing but CMake, a compiler and, for the program, its packages.

    clean_build_test.py WORK

Each case configures a fresh build folder under WORK with every package that only tests,
benchmarks or a program need hidden from CMake (CMAKE_DISABLE_FIND_PACKAGE_<name>, for each
package the build looks for through mirdane_require_package), as on a machine that has none:

    libraries   the README's release build: the library, the simulated library and the program
                build, and the configure step looked for no package but the program's
                (those looked for FOR MIRDANE_BUILD_TOOLS: CLI11, nlohmann-json); the daemon,
                whose packages its own cases check, is left out
    no-program-packages   those hidden too: the libraries build, the program is left out with
                a warning naming each one's Debian package; with MIRDANE_BUILD_TOOLS=ON each
                one missing stops the configure step, naming it
    no-daemon-packages    the daemon's hidden (Boost): the program builds, mirdaned is left out
                with a warning naming the Debian package; with MIRDANE_BUILD_DAEMON=ON the
                configure step stops, naming it
    enabled     tests or benchmarks turned on without their packages: the configure step stops,
                naming the Debian package and the option that turns them off

and one builds everything, tests included, in Release with warnings as errors: GCC's -O2 warns
of things (-Warray-bounds in the virtual-machine tests once) that the Debug presets never see.
"""
import pathlib
import re
import shutil
import sys

from readme_run import SOURCE, Checks, run

JOBS = {"CMAKE_BUILD_PARALLEL_LEVEL": "6"}
CALL = re.compile(r"mirdane_require_package\((\w+)([^)]*)\)", re.DOTALL)
PROGRAM = "MIRDANE_BUILD_TOOLS"
DAEMON = "MIRDANE_BUILD_DAEMON"


def optional_packages():
    """{find_package name: (the option that needs it, its Debian packages)} of every
    mirdane_require_package call in the sources."""
    names = {}
    for path in SOURCE.rglob("*"):
        if path.name != "CMakeLists.txt" and path.suffix != ".cmake":
            continue
        if "build" in path.relative_to(SOURCE).parts or path.name == "mirdane_require_package.cmake":
            continue
        for name, arguments in CALL.findall(path.read_text(encoding="utf-8")):
            option = re.search(r"\bFOR\s+(\S+)", arguments).group(1)
            debian = re.search(r'\bDEBIAN_PACKAGE\s+("[^"]*"|\S+)', arguments).group(1).strip('"')
            names["PkgConfig" if "PKG_CONFIG" in arguments else name] = (option, debian)
    return names


def configure(work, case, hidden, *options):
    folder = pathlib.Path(work) / case
    shutil.rmtree(folder, ignore_errors=True)
    command = ["cmake", "-S", SOURCE, "-B", folder, "-DCMAKE_BUILD_TYPE=Release", *options]
    command += [f"-DCMAKE_DISABLE_FIND_PACKAGE_{name}=ON" for name in sorted(hidden)]
    result = run(command, SOURCE)
    # CMake wraps long messages; the checks read them as one line.
    return folder, " ".join(result.stderr.split()), result.returncode


def targets(folder):
    listed = run(["cmake", "--build", folder, "--target", "help"], SOURCE).stdout
    return set(re.findall(r"^\.\.\. (\S+)", listed, re.MULTILINE))


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__)
    work = argv[1]
    checks = Checks()
    packages = optional_packages()
    for expected in ("GTest", "Python3", "benchmark", "PkgConfig", "CLI11", "nlohmann_json",
                     "Boost"):
        checks.true(f"{expected} is looked for through mirdane_require_package", expected in packages)
    program = {name: debian for name, (option, debian) in packages.items() if option == PROGRAM}
    everything = set(packages)
    hidden = everything - set(program)

    daemon = {name: debian for name, (option, debian) in packages.items() if option == DAEMON}
    folder, messages, status = configure(work, "libraries", hidden, "-DMIRDANE_BUILD_TESTS=OFF",
                                         f"-D{DAEMON}=OFF")
    checks.equal("libraries: configure status", status, 0)
    # CMake's one warning: the hidden packages were never looked for.
    checks.true("libraries: configure warns of nothing else", "CMake Warning at" not in messages)
    unused = messages.partition("Manually-specified variables were not used by the project:")[2]
    checks.equal("libraries: hidden packages never looked for",
                 set(re.findall(r"CMAKE_DISABLE_FIND_PACKAGE_(\w+)", unused)), hidden)
    cache = (folder / "CMakeCache.txt").read_text()
    checks.equal("libraries: benchmarks follow the tests",
                 re.search(r"^MIRDANE_BUILD_BENCHMARKS:BOOL=(.*)$", cache, re.M).group(1), "OFF")
    checks.equal("libraries: packages looked for", re.findall(r"^(\w+)_DIR:PATH=", cache, re.M),
                 sorted(program))
    built = run(["cmake", "--build", folder, "--target", "mirdane", "mirdane-sim", "mirdane-cli"],
                SOURCE, JOBS)
    checks.equal("libraries: build status", built.returncode, 0)
    for path in ("lib/libmirdane.so", "lib/libmirdane-sim.so", "bin/mirdane"):
        checks.true(f"libraries: {path} built", (folder / path).is_file())

    case = "no-program-packages"
    folder, messages, status = configure(work, case, everything, "-DMIRDANE_BUILD_TESTS=OFF")
    checks.equal(f"{case}: configure status", status, 0)
    for debian in program.values():
        checks.true(f"{case}: a warning names {debian} and what is left out",
                    f"apt-get install {debian}); until then the command-line program is not built"
                    in messages)
    built_targets = targets(folder)
    checks.true(f"{case}: the libraries are still built", {"mirdane", "mirdane-sim"} <= built_targets)
    checks.true(f"{case}: the program is left out", "mirdane-cli" not in built_targets)

    case = "no-daemon-packages"
    folder, messages, status = configure(work, case, hidden, "-DMIRDANE_BUILD_TESTS=OFF")
    checks.equal(f"{case}: configure status", status, 0)
    for debian in daemon.values():
        checks.true(f"{case}: a warning names {debian} and that mirdaned is left out",
                    f"apt-get install {debian}); until then mirdaned is not built" in messages)
    built_targets = targets(folder)
    checks.true(f"{case}: the program is still built", "mirdane-cli" in built_targets)
    checks.true(f"{case}: the daemon is left out", "mirdaned" not in built_targets)

    stops = [(f"no-{name}-required", {name}, ["-DMIRDANE_BUILD_TESTS=OFF", f"-D{PROGRAM}=ON"],
              debian, PROGRAM) for name, debian in program.items()]
    stops += [(f"no-{name}-required", {name}, ["-DMIRDANE_BUILD_TESTS=OFF", f"-D{DAEMON}=ON"],
               debian, DAEMON) for name, debian in daemon.items()]
    stops += [("tests", set(), [], "libgtest-dev libgmock-dev", "MIRDANE_BUILD_TESTS"),
             ("benchmarks", set(), ["-DMIRDANE_BUILD_TESTS=OFF", "-DMIRDANE_BUILD_BENCHMARKS=ON"],
              "libbenchmark-dev", "MIRDANE_BUILD_BENCHMARKS")]
    for case, more, options, package, option in stops:
        _, messages, status = configure(work, case, hidden | more, *options)
        checks.equal(f"{case}: configure status", status, 1)
        checks.true(f"{case}: the error names {package} and -D{option}=OFF",
                    f"apt-get install {package}" in messages and f"-D{option}=OFF" in messages)

    folder, _, status = configure(work, "release-tests", set(), "-DMIRDANE_WARNINGS_AS_ERRORS=ON")
    checks.equal("release-tests: configure status", status, 0)
    built = run(["cmake", "--build", folder], SOURCE, JOBS)
    checks.equal("release-tests: everything builds at -O2 with warnings as errors",
                 built.returncode, 0)
    checks.finish()


if __name__ == "__main__":
    main(sys.argv)
