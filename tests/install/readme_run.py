"""Runs README.md's quick-start blocks the way a reader would: extracted into a folder, then run."""
import os
import pathlib
import subprocess
import sys

SOURCE = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "tests" / "readme"))
import extract_snippet  # noqa: E402

README = SOURCE / "README.md"


def write_snippets(folder, prefix):
    """Writes every snippet whose name starts with PREFIX into FOLDER; returns FOLDER/PREFIX."""
    for name, code in extract_snippet.snippets(README.read_text(encoding="utf-8")).items():
        if name.startswith(prefix):
            target = pathlib.Path(folder) / name
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(code, encoding="utf-8")
    return pathlib.Path(folder) / prefix


def run(command, cwd, env=None, check=False):
    """Runs COMMAND (a list, or a shell line) in CWD with ENV added; shows and returns the result."""
    full_env = dict(os.environ, **(env or {}))
    shell = isinstance(command, str)
    print(f"$ {command if shell else ' '.join(map(str, command))}  (in {cwd})", flush=True)
    result = subprocess.run(command, cwd=cwd, env=full_env, shell=shell, text=True,
                            capture_output=True)
    sys.stdout.write(result.stdout)
    sys.stdout.write("".join("stderr: " + line + "\n" for line in result.stderr.splitlines()))
    print(f"exit status {result.returncode}", flush=True)
    if check and result.returncode != 0:
        sys.exit(f"failed: {command}")
    return result


def run_snippet(name, cwd, env=None, check=False):
    """Runs the README's shell snippet NAME with sh in CWD."""
    code = extract_snippet.snippet(README, name)
    return run(["sh", "-c", code, name], cwd, env, check)


class Checks:
    """Collects failed expectations so one run reports all of them."""

    def __init__(self):
        self.failures = []

    def equal(self, what, actual, expected):
        if actual != expected:
            self.failures.append(f"{what}: expected {expected!r}, got {actual!r}")

    def true(self, what, condition):
        if not condition:
            self.failures.append(what)

    def outcome(self, what, result, status, stdout, stderr):
        self.equal(f"{what}: exit status", result.returncode, status)
        self.equal(f"{what}: output", result.stdout, stdout)
        self.equal(f"{what}: error output", result.stderr, stderr)

    def finish(self):
        for failure in self.failures:
            print("FAILED:", failure)
        sys.exit(1 if self.failures else 0)
