#!/usr/bin/env python3
"""The mirdane man page against the built program.

    man_page_test.py PROGRAM MAN_PAGE

Every action the program knows (its --help and its bash completion list them) has an entry
under ACTIONS and every flag one under OPTIONS, nothing else is listed there, every exit status
its --help names is under EXIT STATUS, and man renders the page without a warning.
"""
import re
import subprocess
import sys

from readme_run import Checks, run


def section(page, title):
    """The lines of section TITLE (.SH TITLE up to the next .SH)."""
    text = page.split(f"\n.SH {title}\n", 1)[1]
    return text.split("\n.SH ", 1)[0].splitlines()


def entries(lines):
    """The first line after each .TP, without its font macro and roff escapes."""
    heads = [lines[i + 1] for i, line in enumerate(lines[:-1]) if line == ".TP"]
    return [re.sub(r"^\.[BIR]+\s+", "", head).replace("\\-", "-") for head in heads]


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    program, man_page = argv[1], argv[2]
    checks = Checks()
    completion = run([program, "--bash-completion"], ".").stdout
    actions = set(re.search(r'local actions="([^"]*)"', completion).group(1).split())
    flags = set(re.search(r'local flags="([^"]*)"', completion).group(1).split())
    usage = run([program, "--help"], ".").stdout
    listed = usage.split("\nActions", 1)[1].split("\n\n", 1)[0].splitlines()[1:]
    help_actions = {line.split()[0] for line in listed if line.strip()}
    checks.equal("actions in --help and in the completion", help_actions, actions)
    checks.true(f"the program lists actions ({sorted(actions)}) and flags ({sorted(flags)})",
                "set" in actions and "--json" in flags)

    with open(man_page, encoding="utf-8") as page_file:
        page = page_file.read()
    documented = {head.split()[0] for head in entries(section(page, "ACTIONS"))}
    checks.equal("actions without an entry in the man page", sorted(actions - documented), [])
    checks.equal("man page entries that are no action", sorted(documented - actions), [])
    options = {word.rstrip(",") for head in entries(section(page, "OPTIONS"))
               for word in head.replace('"', " ").split() if word.startswith("--")}
    checks.equal("flags without an entry in the man page", sorted(flags - options), [])
    checks.equal("man page options the program lacks", sorted(options - flags - {"--"}), [])

    statuses = set(re.findall(r"\b\d+\b", usage.split("\nExit status:", 1)[1].split("\n\n")[0]))
    documented_statuses = set(re.findall(r"\b\d+\b", "\n".join(section(page, "EXIT STATUS"))))
    checks.true(f"--help names exit statuses ({sorted(statuses)})", {"0", "1", "2"} <= statuses)
    checks.equal("exit statuses missing from the man page", sorted(statuses - documented_statuses), [])

    rendered = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", man_page],
                              capture_output=True, text=True,
                              env={"LC_ALL": "C.UTF-8", "MANWIDTH": "80", "PATH": "/usr/bin:/bin"})
    checks.equal("man's warnings", rendered.stderr, "")
    checks.equal("man's exit status", rendered.returncode, 0)
    checks.finish()


if __name__ == "__main__":
    main(sys.argv)
