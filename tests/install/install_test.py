#!/usr/bin/env python3
"""The install into a prefix and the README's Linux quick starts built and run against it.

    install_test.py install PREFIX   build as the README says, install into a fresh PREFIX
    install_test.py layout PREFIX    what the install put where: links, soname, .pc, CMake package
    install_test.py c|cxx|cli|python|csharp PREFIX WORK
        the README's C (pkg-config), C++ (CMake), shell-script, Python and C# quick starts, in WORK

The real library runs here with no board present (none is plugged into a test machine), so its
runs show the programs' "not connected" path; the simulated library shows the working path and,
through MIRDANE_SIM_BOARDS, a board that is absent.
"""
import gzip
import pathlib
import shutil
import subprocess
import sys

from readme_run import README, SOURCE, Checks, extract_snippet, run, run_snippet, write_snippets

VERSION = (SOURCE / "VERSION").read_text().split()[0]
MAJOR = VERSION.split(".")[0]
NOT_CONNECTED = "board 0:1 is not connected\n"


def install(prefix):
    shutil.rmtree(prefix, ignore_errors=True)
    run_snippet("linux/build-release.sh", SOURCE, {"CMAKE_BUILD_PARALLEL_LEVEL": "6"}, check=True)
    run(["cmake", "--install", "build/release", "--prefix", prefix], SOURCE, check=True)


def soname(library):
    dynamic = subprocess.run(["readelf", "-d", library], capture_output=True, text=True).stdout
    return next((line.split("[")[1].rstrip("]") for line in dynamic.splitlines()
                 if "(SONAME)" in line), None)


def layout(prefix):
    checks = Checks()
    prefix = pathlib.Path(prefix)
    lib = prefix / "lib"
    for name in ("mirdane", "mirdane-sim"):
        real = lib / f"lib{name}.so.{VERSION}"
        checks.true(f"{real} is a file", real.is_file() and not real.is_symlink())
        checks.equal(f"lib{name}.so.{MAJOR} points to", (lib / f"lib{name}.so.{MAJOR}").readlink(),
                     pathlib.Path(real.name))
        checks.equal(f"lib{name}.so points to", (lib / f"lib{name}.so").readlink(),
                     pathlib.Path(f"lib{name}.so.{MAJOR}"))
        checks.equal(f"soname of {real.name}", soname(real), f"lib{name}.so.{MAJOR}")
        pc_path = {"PKG_CONFIG_PATH": str(lib / "pkgconfig")}
        version = run(["pkg-config", "--modversion", name], prefix, pc_path)
        checks.equal(f"pkg-config --modversion {name}", version.stdout, VERSION + "\n")
        flags = run(["pkg-config", "--cflags", "--libs", name], prefix, pc_path)
        checks.equal(f"pkg-config --cflags --libs {name}", flags.stdout.split(),
                     [f"-I{prefix}/include", f"-L{lib}", f"-l{name}"])
    for path in ["include/mirdane.h", "bin/mirdane", "share/man/man1/mirdane.1.gz",
                 "lib/udev/rules.d/70-mirdane.rules",
                 "lib/cmake/mirdane/mirdaneConfig.cmake",
                 "lib/cmake/mirdane/mirdaneConfigVersion.cmake",
                 "lib/cmake/mirdane/mirdaneTargets.cmake"]:
        checks.true(f"{path} installed", (prefix / path).is_file())
    if (SOURCE / "include" / "mirdane_sim.h").exists():
        checks.true("include/mirdane_sim.h installed", (prefix / "include/mirdane_sim.h").is_file())
    man_page = prefix / "share/man/man1/mirdane.1.gz"
    if man_page.is_file():
        checks.true("the installed man page is docs/mirdane.1",
                    gzip.decompress(man_page.read_bytes()) == (SOURCE / "docs/mirdane.1").read_bytes())
    if (prefix / "bin/mirdaned").exists():
        unit = prefix / "lib/systemd/system/mirdaned.service"
        checks.true(f"{unit} names the installed program",
                    f"ExecStart={prefix}/bin/mirdaned " in unit.read_text())
        config = prefix / "etc/mirdaned/mirdaned.toml"
        if config.exists():  # built with toml++
            checks.true(f"{unit} checks and passes {config}",
                        f"ExecStartPre={prefix}/bin/mirdaned --check-config {config} " in
                        unit.read_text() and f" --config {config} " in unit.read_text())
        checks.true("lib/sysusers.d/mirdane.conf installed",
                    (prefix / "lib/sysusers.d/mirdane.conf").is_file())
    checks.finish()


def c_quick_start(prefix, work):
    checks = Checks()
    folder = write_snippets(work, "linux/")
    env = {"PKG_CONFIG_PATH": f"{prefix}/lib/pkgconfig", "LD_LIBRARY_PATH": f"{prefix}/lib"}
    # The compile line's warnings would show on the error output next to the program's message.
    checks.outcome("relay.c on the real library", run_snippet("linux/relay-c.sh", folder, env),
                   1, "", NOT_CONNECTED)
    sim = run_snippet("linux/relay-sim.sh", folder, env)
    checks.outcome("relay.c on the simulated library, then without board 0:1", sim, 1,
                   "output 1 off\noutput 2 off\noutput 3 on\noutput 4 off\noutput 5 off\n",
                   NOT_CONNECTED)
    checks.finish()


def cxx_quick_start(prefix, work):
    checks = Checks()
    folder = write_snippets(work, "linux/") / "cmake"
    env = {"CMAKE_PREFIX_PATH": str(prefix), "CXXFLAGS": "-Wall -Wextra -Wpedantic -Werror"}
    real = run_snippet("linux/relay-cmake.sh", folder, env)
    checks.equal("relay_bench on the real library: exit status", real.returncode, 1)
    checks.equal("relay_bench on the real library: error output", real.stderr,
                 "board 1:2 is not connected\n")

    # What the README says about mirdane::sim, done to a copy of the same project.
    sim_folder = pathlib.Path(work) / "sim"
    shutil.copytree(folder, sim_folder, ignore=shutil.ignore_patterns("build"))
    lists = sim_folder / "CMakeLists.txt"
    lists.write_text(lists.read_text().replace("mirdane::mirdane", "mirdane::sim"))
    run_snippet("linux/relay-cmake.sh", sim_folder, env)
    for boards, status, stdout, stderr in [
        (None, 0, "board 1:2 holds the pattern\n", ""),
        ("0:1,1:1", 1, "", "board 1:2 is not connected\n"),
    ]:
        result = run(["./build/relay_bench"], sim_folder,
                     {"MIRDANE_SIM_BOARDS": boards} if boards else {})
        checks.outcome(f"relay_bench on mirdane::sim, boards {boards or 'all'}", result, status,
                       stdout, stderr)

    # The version file: a program asking for the next major version must not find this one.
    lists.write_text(lists.read_text().replace("find_package(mirdane 1 ", "find_package(mirdane 2 "))
    newer = run(["cmake", "-S", ".", "-B", "build-newer"], sim_folder, env)
    checks.true("find_package(mirdane 2) fails against version " + VERSION,
                newer.returncode != 0 and "version" in newer.stderr)
    checks.finish()


def cli_quick_start(prefix, work):
    checks = Checks()
    folder = write_snippets(work, "linux/")
    # No state file: the simulated boards start off, whatever other runs switched.
    env = {"PATH": f"{prefix}/bin:/usr/bin:/bin", "MIRDANE_SIM_STATE": ""}
    absent = run(["sh", "relay-step.sh"], folder, env)
    checks.equal("relay-step.sh with no board: exit status", absent.returncode, 1)
    checks.true("relay-step.sh with no board says so",
                absent.stderr.endswith("relay-step: board 0:1 is not connected\n"))
    simulated = run(["sh", "relay-step.sh"], folder, dict(env, MIRDANE="mirdane --simulate"))
    checks.outcome("relay-step.sh on simulated boards", simulated, 0,
                   "board 0:1: output 1 on\nboard 0:1: output 1 off\n"
                   "board 0:1 (5 outputs): 1=off 2=off 3=off 4=off 5=off\n", "")
    checks.finish()


def python_quick_start(prefix, work):
    checks = Checks()
    folder = write_snippets(work, "python/")
    # A copy of python/ outside the checkout: the package alone, which finds the prefix's library
    # through the README's line for an installed prefix (written for --prefix ~/mirdane).
    shutil.copytree(SOURCE / "python", folder / "python")
    home = pathlib.Path(work)
    (home / "mirdane").symlink_to(pathlib.Path(prefix).resolve())
    library_path = extract_snippet.snippet(README, "linux/prefix-library-path.sh")
    # Debian's python3, with nothing but the environment's own pip: no network, no other path.
    env = {"PATH": "/usr/bin:/bin", "HOME": str(home), "LD_LIBRARY_PATH": "", "PIP_NO_INDEX": "1"}
    run_snippet("python/install.sh", folder, env, check=True)
    relay = extract_snippet.snippet(README, "python/relay.sh")
    checks.outcome("relay.py on the real library, then on the simulated one",
                   run(["sh", "-c", library_path + relay], folder, env), 0, "[0, 0, 1, 0, 0]\n",
                   "board 0:1: openMirdane returned NULL: no such board answers, or this user may "
                   "not open it\n")
    checks.finish()


def csharp_quick_start(prefix, work):
    checks = Checks()
    folder = write_snippets(work, "csharp/")
    env = {"LD_LIBRARY_PATH": f"{prefix}/lib"}
    # mcs's warnings would show on the error output next to the program's message.
    checks.outcome("Relay.cs on the real library", run_snippet("csharp/relay-mono.sh", folder, env),
                   1, "", NOT_CONNECTED)
    # What the README says about the simulated boards, done to the same program's .config.
    config = folder / "relay.exe.config"
    real_target = 'target="libmirdane.so.1"'
    checks.true(f"relay.exe.config maps to {real_target}", real_target in config.read_text())
    config.write_text(config.read_text().replace(real_target, 'target="libmirdane-sim.so.1"'))
    for boards, status, stdout, stderr in [(None, 0, "0 0 1 0 0\n", ""),
                                           ("1:2", 1, "", NOT_CONNECTED)]:
        result = run(["mono", "relay.exe"], folder,
                     dict(env, **({"MIRDANE_SIM_BOARDS": boards} if boards else {})))
        checks.outcome(f"Relay.cs on the simulated library, boards {boards or 'all'}", result,
                       status, stdout, stderr)
    checks.finish()


def main(argv):
    commands = {"install": install, "layout": layout, "c": c_quick_start, "cxx": cxx_quick_start,
                "cli": cli_quick_start, "python": python_quick_start,
                "csharp": csharp_quick_start}
    if len(argv) < 3 or argv[1] not in commands:
        sys.exit(__doc__)
    if len(argv) > 3:
        shutil.rmtree(argv[3], ignore_errors=True)
    commands[argv[1]](*argv[2:])


if __name__ == "__main__":
    main(sys.argv)
