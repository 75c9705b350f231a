#!/usr/bin/env python3
"""The programs the README's quick starts run from build/dev/bin are ones scripts/demo.sh builds,
so that every quick start works right after the first command.

    check_demo_builds.py SOURCE_DIR
"""
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import extract_snippet  # noqa: E402

PROGRAM = re.compile(r"\bbuild/dev/bin/([\w-]+)")


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__)
    source = pathlib.Path(argv[1])
    readme = (source / "README.md").read_text(encoding="utf-8")
    wanted = {name for _, _, _, _, code in extract_snippet.blocks(readme)
              for name in PROGRAM.findall(code)}
    built = set(PROGRAM.findall((source / "scripts" / "demo.sh").read_text(encoding="utf-8")))
    if not wanted:
        sys.exit("README.md runs no program from build/dev/bin: nothing to check")
    missing = sorted(wanted - built)
    if missing:
        sys.exit("the README runs " + ", ".join(f"build/dev/bin/{name}" for name in missing) +
                 ", which scripts/demo.sh does not build")
    print("demo.sh builds", ", ".join(sorted(wanted)))


if __name__ == "__main__":
    main(sys.argv)
